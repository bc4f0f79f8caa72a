// The record, zone and forwarder forms: what is accepted, how it is written, what is refused.
#include <gtest/gtest.h>

#include "localnames/hosts_file.h"
#include "localnames/records.h"

namespace sv::localnames {
namespace {

// makeRecord takes every field as text. Type letters may be any case, and an empty TTL becomes
// 300. Names and targets are canonicalized, and a PTR named by an address gets its reverse name.
// Unquoted TXT becomes one quoted string, while quoted TXT keeps its escapes except \065, which
// becomes "A". recordRdata gives each record's wire form.
TEST(MakeRecord, AcceptsEachTypeInCanonicalForm) {
    struct Case {
        std::string name, type, ttl, data;
        LocalRecord want;
        std::string rdata;
    } cases[] = {
        {"NAS.home.arpa.", "a", "", " 192.168.1.10 ", {"nas.home.arpa", RecordType::A, 300, "192.168.1.10"},
         std::string("\xc0\xa8\x01\x0a", 4)},
        {"nas.home.arpa", "AAAA", "60", "FD00:0::1", {"nas.home.arpa", RecordType::AAAA, 60, "fd00::1"},
         std::string("\xfd\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16)},
        {"www.home.arpa", "CNAME", "0", "NAS.home.arpa.", {"www.home.arpa", RecordType::CNAME, 0, "nas.home.arpa"},
         std::string("\3nas\4home\4arpa\0", 15)},
        {"home.arpa", "MX", "", "10  mail.home.arpa", {"home.arpa", RecordType::MX, 300, "10 mail.home.arpa"},
         std::string("\0\x0a\4mail\4home\4arpa\0", 18)},
        {"home.arpa", "MX", "", "0 .", {"home.arpa", RecordType::MX, 300, "0 ."}, std::string("\0\0\0", 3)},
        {"_http._tcp.home.arpa", "SRV", "", "0 5 8080 nas.home.arpa",
         {"_http._tcp.home.arpa", RecordType::SRV, 300, "0 5 8080 nas.home.arpa"},
         std::string("\0\0\0\x05\x1f\x90\3nas\4home\4arpa\0", 21)},
        {"192.168.1.10", "PTR", "", "nas.home.arpa", {"10.1.168.192.in-addr.arpa", RecordType::PTR, 300, "nas.home.arpa"},
         std::string("\3nas\4home\4arpa\0", 15)},
        {"t.home.arpa", "TXT", "", "v=spf1 -all", {"t.home.arpa", RecordType::TXT, 300, "\"v=spf1 -all\""},
         std::string("\x0bv=spf1 -all", 12)},
        {"t.home.arpa", "TXT", "", R"("a \"b\"" "c\\" "\065")", {"t.home.arpa", RecordType::TXT, 300, R"("a \"b\"" "c\\" "A")"},
         std::string("\x05" "a \"b\"" "\x02" "c\\" "\x01" "A", 11)},
        {"*.dev.example", "A", "", "10.0.0.5", {"*.dev.example", RecordType::A, 300, "10.0.0.5"}, std::string("\x0a\0\0\x05", 4)},
    };
    // Each row checks the canonical record and then its wire data, so a change to either shows up.
    for (const Case& c : cases) {
        Result<LocalRecord> r = makeRecord(c.name, c.type, c.ttl, c.data);
        ASSERT_FALSE(r.error) << c.name << ": " << r.error.message();
        EXPECT_EQ(r.value, c.want) << c.name;
        EXPECT_EQ(recordRdata(r.value), c.rdata) << c.name;
    }
}

// Messages are matched as substrings, so rows that give only the start of a message pin just that
// start.
TEST(MakeRecord, RefusesWithAClearMessage) {
    // Four labels of 63 octets need 4×64+1 = 257 octets of wire form, above the 255 limit.
    std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(63, 'd');
    struct Case {
        std::string name, type, ttl, data, message;
    } cases[] = {
        {"bad name", "A", "", "192.168.1.1", "Error:  Invalid name: bad name is not a valid DNS name"},
        {longName, "A", "", "192.168.1.1", "is longer than 255 octets"},
        {"", "A", "", "192.168.1.1", "Error:  Invalid name: a record needs a name"},
        {"nas", "NS", "", "x", "Error:  Unknown record type NS: use A, AAAA, CNAME, TXT, MX, SRV or PTR"},
        {"nas", "A", "", "fd00::1", "Error:  fd00::1 is an IPv6 address: use an AAAA record"},
        {"nas", "AAAA", "", "192.168.1.1", "Error:  192.168.1.1 is an IPv4 address: use an A record"},
        {"nas", "A", "", "192.168.1", "Error:  192.168.1 is not an IPv4 address"},
        {"nas", "A", "-1", "192.168.1.1", "Error:  Invalid TTL -1"},
        {"nas", "A", "2147483648", "192.168.1.1", "Error:  Invalid TTL 2147483648"},
        {"www", "CNAME", "", "", "Error:  CNAME needs a valid target name"},
        {"www", "CNAME", "", "*.x", "Error:  CNAME needs a valid target name"},
        {"m", "MX", "", "mail.home.arpa", "Error:  MX needs a preference (0 to 65535) and a valid target name"},
        {"m", "MX", "", "70000 mail", "Error:  MX needs a preference"},
        {"m", "MX", "", "10 bad..name", "Error:  MX needs a preference"},
        {"s", "SRV", "", "0 5 nas", "Error:  SRV needs priority, weight and port"},
        {"s", "SRV", "", "0 5 65536 nas", "Error:  SRV needs priority, weight and port"},
        {"t", "TXT", "", std::string(256, 'x'), "Error:  A TXT string is longer than 255 octets: split it"},
        {"t", "TXT", "", "\"" + std::string(256, 'x') + "\"", "Error:  A TXT string is longer than 255 octets"},
        {"t", "TXT", "", "\"open", "Error:  TXT data: a quoted string is not closed"},
        {"t", "TXT", "", "\"a\"b", "Error:  TXT data: put each string in double quotes"},
    };
    // find must locate the expected text somewhere in the message.
    for (const Case& c : cases) {
        Result<LocalRecord> r = makeRecord(c.name, c.type, c.ttl, c.data);
        EXPECT_NE(r.error.message().find(c.message), std::string::npos) << c.name << " " << c.data << ": " << r.error.message();
    }
    // Two strings of 255 octets are fine.
    std::string split = "\"" + std::string(255, 'x') + "\" \"" + std::string(255, 'y') + "\"";
    // The 255-octet limit applies to each string, not to the sum, so two strings at the limit are
    // accepted.
    EXPECT_FALSE(makeRecord("t", "TXT", "", split).error);
}

TEST(Consistency, CnameStandsAlone) {
    // Builds LocalRecord directly, without makeRecord, so the records skip its parsing and name
    // checks.
    auto rec = [](std::string name, RecordType t, std::string data) { return LocalRecord{name, t, 300, data}; };
    LocalNamesData d;
    d.records = {rec("www", RecordType::CNAME, "nas"), rec("www", RecordType::A, "10.0.0.1")};
    // The message depends on which record comes first: a CNAME before other data, or other data
    // before a CNAME.
    EXPECT_EQ(checkConsistency(d).message(),
              "Error:  www has a CNAME record, which cannot stand beside other data at the same name (RFC 1034)");
    d.records = {rec("www", RecordType::A, "10.0.0.1"), rec("www", RecordType::CNAME, "nas")};
    EXPECT_EQ(checkConsistency(d).message(),
              "Error:  www already has records, and a CNAME cannot stand beside other data at the same name (RFC 1034)");
    d.records = {rec("www", RecordType::CNAME, "a"), rec("www", RecordType::CNAME, "b")};
    // Two CNAMEs at one name are refused too, though the message is not checked.
    EXPECT_TRUE(checkConsistency(d));
    d.records = {rec("nas", RecordType::A, "10.0.0.1"), rec("nas", RecordType::A, "10.0.0.1")};
    EXPECT_EQ(checkConsistency(d).message(), "Error:  The record nas A 10.0.0.1 is already defined");
    d.records = {rec("nas", RecordType::A, "10.0.0.1"), rec("nas", RecordType::A, "10.0.0.2"),
                 rec("*.nas", RecordType::CNAME, "nas")};
    // Different A data at one name is accepted. So is a CNAME at "*.nas", since that wildcard is a
    // name apart from "nas".
    EXPECT_FALSE(checkConsistency(d));
    d = {};
    d.zones = {"home.arpa"};
    // A zone and a forwarder for the same domain are refused together.
    d.forwarders = {{"home.arpa", "192.168.1.1"}};
    EXPECT_EQ(checkConsistency(d).message(),
              "Error:  home.arpa is both a local zone and a forwarder's domain: keep one of them");
}

// Upstreams are separated by commas, with spaces trimmed, and stored joined with ", ". An empty
// third argument leaves the check to the built-in parser.
TEST(Forwarders, UpstreamFormsOfTheRelay) {
    struct Case {
        std::string upstreams;
        std::string error;  // prefix; empty: accepted
        std::string stored = {};
    } cases[] = {
        {"192.168.1.1", "", "192.168.1.1"},
        {" 192.168.1.1:5353 , [fd00::1]:53,fd00::2 ", "", "192.168.1.1:5353, [fd00::1]:53, fd00::2"},
        {"tls://dns.example#dns.example, tls://9.9.9.9:853", "", "tls://dns.example#dns.example, tls://9.9.9.9:853"},
        {"https://doh.example/dns-query", "", "https://doh.example/dns-query"},
        {"router.lan", "", "router.lan"},
        {"", "Error:  A forwarder needs at least one upstream server"},
        {" , ", "Error:  A forwarder needs at least one upstream server"},
        {"192.168.1.1:99999", "Error:  Unusable upstream server: upstream 192.168.1.1:99999: address"},
        {"192.168.1.1:0", "Error:  Unusable upstream server: upstream 192.168.1.1:0: port 0 cannot be used"},
        {"ftp://x", "Error:  Unusable upstream server: upstream ftp://x: unknown scheme (tls:// or https://)"},
        {"tls://", "Error:  Unusable upstream server: upstream tls://: missing host"},
        {"1.2.3.4 5.6.7.8", "Error:  Unusable upstream server: upstream 1.2.3.4 5.6.7.8: unexpected character"},
        {"[fd00::1", "Error:  Unusable upstream server: upstream [fd00::1: address"},
        {"bad_host!", "Error:  Unusable upstream server: upstream bad_host!: not an IP address or host name"},
        {"https://user@doh.example/", "Error:  Unusable upstream server: upstream https://user@doh.example/: no user"},
    };
    for (const Case& c : cases) {
        // The domain is lowercased, as every accepted row checks.
        Result<Forwarder> f = makeForwarder("Corp.Example", c.upstreams, {});
        if (c.error.empty()) {
            ASSERT_FALSE(f.error) << c.upstreams << ": " << f.error.message();
            EXPECT_EQ(f.value.domain, "corp.example");
            EXPECT_EQ(f.value.upstreams, c.stored);
        } else {
            // Only the message's prefix is compared, so the tail after it may change freely.
            EXPECT_EQ(f.error.message().substr(0, c.error.size()), c.error) << c.upstreams << ": " << f.error.message();
        }
    }
    EXPECT_EQ(makeForwarder("bad..domain", "10.0.0.53", {}).error.message(),
              "Error:  Invalid forwarder domain: bad..domain is not a valid DNS name");
    // The DNS service's own parser can stand in for the built-in check.
    Result<Forwarder> f = makeForwarder("corp.example", "10.0.0.53", [](std::string_view) { return Error("no"); });
    // The custom parser's message is placed after the "Unusable upstream server: " prefix.
    EXPECT_EQ(f.error.message(), "Error:  Unusable upstream server: no");
}

TEST(HostsFile, PairsBecomeRecords) {
    HostsParse p = parseHosts(
        "# comment line\n"
        "127.0.0.1\tlocalhost\n"
        "192.168.1.10  nas nas.home.arpa   # the NAS\n"
        "\n"
        "fd00::10 nas.home.arpa\r\n"
        "192.168.1.10 NAS\n"  // the same pair again, in other letters
        "fe80::1%lo0 localhost\n"
        "not-an-address printer\n"
        "192.168.1.20\n"
        "192.168.1.30 bad..name good\n");
    std::vector<std::string> got;
    for (const LocalRecord& r : p.records)
        got.push_back(r.name + " " + std::string(typeName(r.type)) + " " + r.data);
    EXPECT_EQ(got, (std::vector<std::string>{"localhost A 127.0.0.1", "nas A 192.168.1.10",
                                             "nas.home.arpa A 192.168.1.10", "nas.home.arpa AAAA fd00::10",
                                             "good A 192.168.1.30"}));
    // One bad pair per problem line; the repeated NAS pair does not count.
    EXPECT_EQ(p.badPairs, 4u);
    EXPECT_EQ(p.problems, (std::vector<std::string>{"line 7: fe80::1%lo0 is not an IPv4 or IPv6 address",
                                                    "line 8: not-an-address is not an IPv4 or IPv6 address",
                                                    "line 9: an address without a name",
                                                    "line 10: bad..name is not a valid DNS name"}));
}

}  // namespace
}  // namespace sv::localnames
