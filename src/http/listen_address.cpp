// Parsing a listen address for the HTTP servers, and the text of a failure to listen.
#include "http/listen_address.h"

#include "core/host_port.h"

namespace sv {

Result<ListenAddress> parseListenAddress(std::string_view text) {
    Result<ListenAddress> result;
    std::string portText;
    uint16_t port = 0;
    if (Error e = splitHostPortText(text, result.value.host, portText)) {
        result.error = Error("listen tcp " + std::string(text) + ": " + e.message());
    } else if (!parsePort(portText, port)) {
        result.error = Error("listen tcp " + std::string(text) + ": invalid port");
    } else {
        result.value.port = port;
    }
    return result;
}

std::string listenFailure(std::string_view text, std::string_view reason) {
    return "listen tcp " + std::string(text) + ": bind: " + std::string(reason);
}

}  // namespace sv
