// The shared host:port splitter: the accepted forms and every error text (callers show them).
#include "core/host_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv {
namespace {

// Each case either yields a host and port or fails with an exact text. The host may be empty or a
// bracketed IPv6 address with a zone, and the port must be plain decimal from 0 to 65535.
TEST(HostPort, SplitsAddressesAndNamesTheFault) {
    struct Case {
        std::string address;
        std::string host;
        uint16_t port;
        std::string error;
    };
    // The failures cover two or more colons outside brackets, no colon after the host, an unclosed
    // bracket, a bracket that is not at the start, and a port that is empty, a name, too large,
    // zero-padded or signed.
    const std::vector<Case> cases = {
        {"8.8.8.8:53", "8.8.8.8", 53, ""},
        {"[::1]:53", "::1", 53, ""},
        {"[fe80::1%eth0]:5353", "fe80::1%eth0", 5353, ""},
        {"dns.example.net:853", "dns.example.net", 853, ""},
        {":53", "", 53, ""},
        {"[::]:0", "::", 0, ""},
        {"127.0.0.1:65535", "127.0.0.1", 65535, ""},
        {"::1", "", 0, "address ::1: too many colons in address"},
        {"::1:53", "", 0, "address ::1:53: too many colons in address"},
        {"8.8.8.8:5353:53", "", 0, "address 8.8.8.8:5353:53: too many colons in address"},
        {"[::1]:53:54", "", 0, "address [::1]:53:54: too many colons in address"},
        {"8.8.8.8", "", 0, "address 8.8.8.8: missing port in address"},
        {"", "", 0, "address : missing port in address"},
        {"[::1]", "", 0, "address [::1]: missing port in address"},
        {"[::1]53", "", 0, "address [::1]53: missing port in address"},
        {"[::1:53", "", 0, "address [::1:53: missing ']' in address"},
        {"a[b]:53", "", 0, "address a[b]:53: unexpected '[' or ']' in address"},
        {"8.8.8.8:", "", 0, "address 8.8.8.8:: invalid port"},
        {"8.8.8.8:domain", "", 0, "address 8.8.8.8:domain: invalid port"},
        {"8.8.8.8:65536", "", 0, "address 8.8.8.8:65536: invalid port"},
        {"8.8.8.8:000053", "", 0, "address 8.8.8.8:000053: invalid port"},
        {"8.8.8.8:-1", "", 0, "address 8.8.8.8:-1: invalid port"},
    };
    for (const Case& c : cases) {
        // Both outputs start as sentinels, so a passing case proves that both were written. They
        // are not checked when the split fails.
        std::string host = "unchanged";
        uint16_t port = 1;
        Error e = splitHostPort(c.address, host, port);
        EXPECT_EQ(e.message(), c.error) << c.address;
        if (c.error.empty()) {
            EXPECT_EQ(host, c.host) << c.address;
            EXPECT_EQ(port, c.port) << c.address;
        }
    }
}

// Only "::ffff:" followed by a dotted IPv4 address is unwrapped. The hex form "::ffff:a00:7", any
// other prefix and empty input come back unchanged.
TEST(HostPort, IPv4MappedAddressesBecomePlainIPv4) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"::ffff:10.0.0.7", "10.0.0.7"}, {"10.0.0.7", "10.0.0.7"},     {"::1", "::1"},
        {"::ffff:a00:7", "::ffff:a00:7"}, {"fe80::ffff:1", "fe80::ffff:1"}, {"", ""},
    };
    for (const auto& [address, plain] : cases) EXPECT_EQ(unmapIPv4(address), plain) << address;
}

}  // namespace
}  // namespace sv
