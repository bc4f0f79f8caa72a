// Parsing a listen address for the HTTP servers, and the text of a failure to listen.
#include "http/listen_address.h"

#include <charconv>

namespace sv {

namespace {

Error addressError(std::string_view text, std::string_view why) {
    std::string t(text);
    return Error("listen tcp " + t + ": address " + t + ": " + std::string(why));
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view text) {
    Result<ListenAddress> result;
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        result.error = addressError(text, "missing port in address");
        return result;
    }
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') {
            result.error = addressError(text, "missing ']' in address");
            return result;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        result.error = addressError(text, "too many colons in address");
        return result;
    }
    int value = -1;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value < 0 || value > 65535) {
        result.error = Error("listen tcp " + std::string(text) + ": invalid port");
        return result;
    }
    result.value.host = std::string(host);
    result.value.port = value;
    return result;
}

std::string listenFailure(std::string_view text, std::string_view reason) {
    return "listen tcp " + std::string(text) + ": bind: " + std::string(reason);
}

}  // namespace sv
