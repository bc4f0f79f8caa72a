// The one host:port splitter.
#include "core/host_port.h"

#include <cstring>

namespace sv {
namespace {

// Network: the address names a peer, and callers report it among the network failures.
Error addressError(std::string_view address, const char* why) {
    return Error("address " + std::string(address) + ": " + why, ErrorKind::Network);
}

}  // namespace

Error splitHostPortText(std::string_view address, std::string& host, std::string& port) {
    // Bracketed form: "[::1]:80" gives host "::1" and port "80"; the brackets are dropped and the
    // text between them is not checked.
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
        // The closing bracket must be followed directly by ':'; "[::1]" and "[::1]x80" both report
        // a missing port.
        if (close + 1 == address.size() || address[close + 1] != ':')
            return addressError(address, "missing port in address");
        std::string_view rest = address.substr(close + 2);
        // The port text may hold no bracket or colon: "[::1]:80:1" reports too many colons.
        if (rest.find_first_of("[]:") != std::string_view::npos)
            return addressError(address, "too many colons in address");
        host = address.substr(1, close - 1);
        port = rest;
        return {};
    }
    // The last colon splits. A colon left in the host means an unbracketed IPv6 text such as
    // "::1:80", which is rejected. ":80" gives an empty host, and "host:" gives an empty port,
    // which only parsePort rejects.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return addressError(address, "missing port in address");
    std::string_view h = address.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return addressError(address, "too many colons in address");
    if (h.find_first_of("[]") != std::string_view::npos)
        return addressError(address, "unexpected '[' or ']' in address");
    host = h;
    port = address.substr(colon + 1);
    return {};
}

bool parsePort(std::string_view text, uint16_t& port) {
    // With at most five digits the value stays at most 99999, so the sum cannot overflow before
    // the 65535 check. Leading zeros are allowed: "00080" gives 80, but "065535" has six digits
    // and is rejected.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    unsigned value = 0;
    for (char c : text) value = value * 10 + unsigned(c - '0');
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

Error splitHostPort(std::string_view address, std::string& host, uint16_t& port) {
    std::string portText;
    if (Error e = splitHostPortText(address, host, portText)) return e;
    if (!parsePort(portText, port)) return addressError(address, "invalid port");
    return {};
}

// The caller passes 16 bytes; only the first 12 are compared: ten zeros, then 0xff 0xff.
bool isIPv4Mapped(const uint8_t* ipv6) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ipv6, kMapped, sizeof kMapped) == 0;
}

std::string_view unmapIPv4(std::string_view address) {
    constexpr std::string_view mapped = "::ffff:";
    if (address.starts_with(mapped) && address.find('.') != std::string_view::npos) address.remove_prefix(mapped.size());
    return address;
}

}  // namespace sv
