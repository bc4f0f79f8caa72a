// Parsing of the block server's listen address.
#include "blockserver/block_listen.h"

#include <charconv>

namespace sv {

// Splits at the last colon: "[::1]:8080" gives host "::1" and port 8080, and ":80" gives an empty
// host. "::1:80" fails with too many colons, because a host without brackets may not hold a colon.
Result<BlockListenAddress> parseBlockListenAddress(std::string_view text) {
    auto failure = [&](std::string_view why) {
        return Result<BlockListenAddress>{{}, Error("address " + std::string(text) + ": " + std::string(why))};
    };
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return failure("missing port in address");
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return failure("missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return failure("too many colons in address");
    }
    int value = -1;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be all decimal digits within 0..65535. "-1" parses but fails the range check,
    // and "80x" leaves bytes unread.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535)
        return failure("invalid port");
    return {{std::string(host), value}, {}};
}

}  // namespace sv
