// Names as local names take them: canonical form, limits, suffix hashing and reverse names.
#include <gtest/gtest.h>

#include "localnames/dns_name.h"
#include "localnames/private_reverse.h"

namespace sv::localnames {
namespace {

// A label of n octets, all 'a', used to reach the length limits exactly.
std::string label(size_t n) { return std::string(n, 'a'); }

// canonicalName returns the lowercased name without a trailing dot, or nullopt with `why` set. The
// wildcard flag allows "*" only as the first label, and "." becomes "".
TEST(CanonicalName, Table) {
    // 4 labels of 63 octets are 256 octets of wire form with the root: one too many.
    std::string longest = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
    // In wire form, longest takes 64+64+64+62 octets for its labels, plus 1 for the root: 255, the
    // most allowed. One more "a" makes 256, which the last row refuses.
    struct Case {
        std::string text;
        bool wildcard;
        std::optional<std::string> want;
        std::string why;
    } cases[] = {
        {"NAS.Home.Arpa.", false, "nas.home.arpa", ""},
        {"_http._tcp.home.arpa", false, "_http._tcp.home.arpa", ""},
        {"nas", false, "nas", ""},
        {".", false, "", ""},
        {"*.dev.example", true, "*.dev.example", ""},
        {"*.dev.example", false, std::nullopt, "is not a valid DNS name"},
        {"a.*.example", true, std::nullopt, "is not a valid DNS name"},
        {"a..b", false, std::nullopt, "is not a valid DNS name"},
        {"a.b..", false, std::nullopt, "is not a valid DNS name"},
        {".a", false, std::nullopt, "is not a valid DNS name"},
        {"bad name.example", false, std::nullopt, "is not a valid DNS name"},
        {"caf\xc3\xa9.example", false, std::nullopt, "is not a valid DNS name"},
        {label(64) + ".example", false, std::nullopt, "is not a valid DNS name"},
        {longest, false, longest, ""},
        {longest + "a", false, std::nullopt, "is longer than 255 octets"},
    };
    // `why` must stay empty on success and hold the reason on failure.
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(canonicalName(c.text, c.wildcard, &why), c.want) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
    // Wire form puts a length octet before each label and ends with a zero octet, so "" is that
    // zero octet alone.
    EXPECT_EQ(nameWire("nas.home"), std::string("\3nas\4home\0", 10));
    EXPECT_EQ(nameWire(""), std::string(1, '\0'));
}

// Suffix names keep the query's case and drop its trailing dot. Their hashes equal those of the
// lowercased text, so a suffix hash can be matched against stored keys.
TEST(NameSuffixes, SplitsOnUnescapedDotsAndHashesLikeTheKeys) {
    NameSuffixes s("Nas.HOME.arpa.");
    ASSERT_EQ(s.count(), 3u);
    EXPECT_EQ(s.suffix(0).name, "Nas.HOME.arpa");
    EXPECT_EQ(s.suffix(1).name, "HOME.arpa");
    EXPECT_EQ(s.suffix(2).name, "arpa");
    EXPECT_EQ(s.suffix(1).hash, hashNameTail("home.arpa"));
    EXPECT_EQ(s.suffix(0).hash, NameHash{}(std::string("nas.home.arpa")));

    // "evil\.home" is one label: the name is not under home.arpa.
    NameSuffixes escaped(R"(evil\.home.arpa)");
    // The escaped dot is not a split point: "evil\.home" is one label, so only "arpa" follows.
    ASSERT_EQ(escaped.count(), 2u);
    EXPECT_EQ(escaped.suffix(1).name, "arpa");
    // The first backslash escapes the second, so the dot after them is a real split: three
    // suffixes.
    NameSuffixes slash(R"(a\\.home.arpa)");  // an escaped backslash, then a real dot
    EXPECT_EQ(slash.count(), 3u);
    // Both the root and the empty name have no labels and so no suffixes.
    EXPECT_EQ(NameSuffixes(".").count(), 0u);
    EXPECT_EQ(NameSuffixes("").count(), 0u);
}

// Addresses give their reverse names, digit by digit for IPv6. Anything that is not a plain
// address, including a scoped IPv6 address, gives "".
TEST(ReverseNames, BothFamilies) {
    EXPECT_EQ(reverseNameOf("192.168.1.10"), "10.1.168.192.in-addr.arpa");
    EXPECT_EQ(reverseNameOf("2001:db8::1"), "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
    EXPECT_EQ(reverseNameOf("nas"), "");
    EXPECT_EQ(reverseNameOf("fe80::1%eth0"), "");
}

TEST(PrivateReverse, Rfc6303Zones) {
    struct Case {
        std::string name;
        int apex;
    } cases[] = {
        {"5.1.168.192.in-addr.arpa", 2},
        {"168.192.in-addr.arpa.", 0},
        {"1.0.0.10.IN-ADDR.ARPA", 3},
        {"1.0.16.172.in-addr.arpa", 2},
        {"1.0.31.172.in-addr.arpa", 2},
        {"1.0.32.172.in-addr.arpa", -1},
        {"1.0.15.172.in-addr.arpa", -1},
        {"1.0.0.127.in-addr.arpa", 3},
        {"1.1.254.169.in-addr.arpa", 2},
        {"1.1.64.100.in-addr.arpa", 2},
        {"1.1.127.100.in-addr.arpa", 2},
        {"1.1.128.100.in-addr.arpa", -1},
        {"8.8.8.8.in-addr.arpa", -1},
        {"1.2.3.4.5.6.7.8.9.0.a.b.c.d.e.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa", 30},
        {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.e.f.ip6.arpa", 29},
        {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.c.f.ip6.arpa", -1},
        {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa", 0},
        {"www.example.com", -1},
        {"in-addr.arpa", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(privateReverseApex(NameSuffixes(c.name)), c.apex) << c.name;
}

}  // namespace
}  // namespace sv::localnames
