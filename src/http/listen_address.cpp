// Parsing and binding a listen address for the HTTP servers.
#include "http/listen_address.h"
#include "http/listener_options.h"

#include <httplib.h>


#include <charconv>
#include <cstring>

namespace sv {

namespace {

Error addressError(std::string_view text, std::string_view why) {
    std::string t(text);
    return Error("listen tcp " + t + ": address " + t + ": " + std::string(why));
}

int bindOne(httplib::Server& server, const std::string& host, int port) {
    if (port == 0) return server.bind_to_any_port(host);
    return server.bind_to_port(host, port) ? port : -1;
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

int bindListener(httplib::Server& server, const ListenAddress& address) {
    server.set_socket_options(listenerOptions);
    if (!address.host.empty()) return bindOne(server, address.host, address.port);
    // Every interface: the IPv6 wildcard also takes IPv4 where the system allows it.
    int port = bindOne(server, "::", address.port);
    if (port > 0) return port;
    return bindOne(server, "0.0.0.0", address.port);
}

std::string listenFailure(std::string_view text, int err) {
    std::string reason = err != 0 ? std::strerror(err) : "cannot listen on this address";
    return "listen tcp " + std::string(text) + ": bind: " + reason;
}

}  // namespace sv
