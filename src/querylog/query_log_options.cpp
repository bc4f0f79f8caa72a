// The query log's settings from the configuration.
#include "querylog/query_log_options.h"

#include "config/config.h"
#include "core/text.h"

namespace sv {

// Maps each setting to its configuration text; the empty string is returned only for a value
// outside the three enumerators.
std::string_view clientLoggingText(ClientLogging c) {
    switch (c) {
        case ClientLogging::Full: return "full";
        case ClientLogging::Anonymised: return "anonymised";
        case ClientLogging::None: return "none";
    }
    return "";
}

Result<QueryLogOptions> queryLogOptions(const Config& config) {
    Result<QueryLogOptions> r;
    QueryLogOptions& o = r.value;
    o.enabled = config.queryLog().value;
    o.path = joinPath({config.dataPath(), "querylog.db"});
    const std::string& clients = config.queryLogClients().value;
    // Any text other than "none" or "anonymised" falls back to Full, so a misspelt value still
    // logs whole clients.
    o.clients = clients == "none" ? ClientLogging::None
                : clients == "anonymised" ? ClientLogging::Anonymised
                                          : ClientLogging::Full;
    o.retentionDays = config.queryLogRetentionDays().value;
    o.maxBytes = config.queryLogMaxBytes().value;
    std::string errors;
    // The values above are kept even when their key reports an error, and the four keys' errors
    // are joined into one message: two bad keys give "first; second".
    for (const Error* e : {&config.queryLog().error, &config.queryLogClients().error,
                           &config.queryLogRetentionDays().error, &config.queryLogMaxBytes().error}) {
        if (!*e) continue;
        if (!errors.empty()) errors += "; ";
        errors += e->message();
    }
    // Error stays unset when every key was valid.
    if (!errors.empty()) r.error = Error(errors);
    return r;
}

}  // namespace sv
