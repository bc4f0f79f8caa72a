// The choice of this machine's address for blocked answers.
#include "dns/local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace sv {
namespace {

// A hand-made interface list.
struct Interfaces {
    struct Entry {
        unsigned flags;
        int family;  // 0: no address
        std::string address;
    };
    // Builds a linked ifaddrs list. The deques keep earlier elements in place as new ones are
    // appended, so ifa_addr pointers into addrs stay valid.
    explicit Interfaces(const std::vector<Entry>& entries) {
        for (const auto& e : entries) {
            ifaddrs& ifa = items.emplace_back();
            ifa = {};
            ifa.ifa_flags = e.flags;
            sockaddr_storage& ss = addrs.emplace_back();
            ss = {};
            // Family 0 leaves ifa_addr null, an interface without an address.
            if (e.family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                a->sin_family = AF_INET;
                inet_pton(AF_INET, e.address.c_str(), &a->sin_addr);
                ifa.ifa_addr = reinterpret_cast<sockaddr*>(&ss);
            } else if (e.family == AF_INET6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                a->sin6_family = AF_INET6;
                inet_pton(AF_INET6, e.address.c_str(), &a->sin6_addr);
                ifa.ifa_addr = reinterpret_cast<sockaddr*>(&ss);
            }
        }
        // Links are set only after every entry exists, and the last ifa_next stays null from the
        // zeroing above.
        for (size_t i = 0; i + 1 < items.size(); ++i) items[i].ifa_next = &items[i + 1];
    }
    // Returns null for an empty list, which the "nothing" case passes.
    const ifaddrs* head() const { return items.empty() ? nullptr : &items.front(); }
    std::deque<ifaddrs> items;
    std::deque<sockaddr_storage> addrs;
};

TEST(LocalIP, Choice) {
    // lo carries both flags, so being up does not let an interface flagged loopback be chosen.
    constexpr unsigned up = IFF_UP, lo = IFF_UP | IFF_LOOPBACK;
    struct Case {
        const char* name;
        std::vector<Interfaces::Entry> list;
        std::string want;  // "" for the error
    };
    // Each case expects the first IPv4 address whose interface is up, not flagged loopback, and
    // not a loopback address such as 127.0.0.9. An IPv6 address counts only when it is
    // IPv4-mapped.
    const std::vector<Case> cases = {
        {"first usable", {{lo, AF_INET, "127.0.0.1"}, {up, AF_INET, "192.168.1.5"}, {up, AF_INET, "10.0.0.2"}},
         "192.168.1.5"},
        {"down interface skipped", {{0, AF_INET, "192.168.1.5"}, {up, AF_INET, "10.0.0.2"}}, "10.0.0.2"},
        {"IPv6 skipped, mapped IPv4 taken", {{up, AF_INET6, "2001:db8::1"}, {up, AF_INET6, "::ffff:192.0.2.4"}},
         "192.0.2.4"},
        {"no address, loopback address on a normal interface",
         {{up, 0, ""}, {up, AF_INET, "127.0.0.9"}, {up, AF_INET, "172.16.0.1"}}, "172.16.0.1"},
        {"only loopback", {{lo, AF_INET, "127.0.0.1"}, {lo, AF_INET6, "::1"}}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        Interfaces ifs(c.list);
        LocalAddress got = localAddressFrom(ifs.head());
        if (c.want.empty()) {
            EXPECT_FALSE(got.address) << c.name;
            EXPECT_EQ(got.error.message(), "are you connected to the network?") << c.name;
            continue;
        }
        ASSERT_TRUE(got.address) << c.name;
        char text[INET_ADDRSTRLEN];
        // The chosen four octets are turned back into dotted text for comparison.
        inet_ntop(AF_INET, got.address->data(), text, sizeof text);
        EXPECT_EQ(text, c.want) << c.name;
    }
}

// Results depend on the host: with no usable interface the error is accepted. Otherwise the text
// must parse as IPv4 and the cache must yield an address too.
TEST(LocalIP, HostAddressIsDottedDecimal) {
    auto r = localIP();
    if (r.error) {
        EXPECT_EQ(r.error.message(), "are you connected to the network?");
        return;
    }
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, r.value.c_str(), &a), 1) << r.value;
    LocalIPCache cache;
    auto cached = cache.get();
    ASSERT_TRUE(cached.address);
}

}  // namespace
}  // namespace sv
