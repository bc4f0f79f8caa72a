// The compiled snapshot: which verdict a query name gets, and which records come with it.
#include <gtest/gtest.h>

#include "localnames/local_names.h"

namespace sv::localnames {
namespace {

// Builds each record through makeRecord with the type's name and an empty TTL, so fixtures get the
// same canonical form as user input. If makeRecord fails, the test is marked failed and r.value is
// returned anyway.
LocalRecord rec(std::string name, RecordType type, std::string data) {
    Result<LocalRecord> r = makeRecord(name, typeName(type), "", data);
    EXPECT_FALSE(r.error) << name << ": " << r.error.message();
    return r.value;
}

// One fixture for the lookup rules. It holds exact names and a CNAME. a.b.home.arpa makes
// b.home.arpa exist with no data. There are nested wildcards, a one-label name, and a hand-made
// PTR for an address that other.home.arpa's A record also uses. It also has a local zone and
// nested forwarders, one of them a reverse zone.
LocalNamesData homeNetwork() {
    LocalNamesData d;
    d.records = {
        rec("nas.home.arpa", RecordType::A, "192.168.1.10"),
        rec("nas.home.arpa", RecordType::AAAA, "fd00::10"),
        rec("nas.home.arpa", RecordType::TXT, "hello"),
        rec("www.home.arpa", RecordType::CNAME, "nas.home.arpa"),
        rec("a.b.home.arpa", RecordType::A, "192.168.1.11"),
        rec("*.dev.example", RecordType::A, "10.0.0.5"),
        rec("*.x.dev.example", RecordType::A, "10.0.0.6"),
        rec("box.dev.example", RecordType::A, "10.0.0.7"),
        rec("printer", RecordType::A, "192.168.1.20"),
        rec("192.168.1.99", RecordType::PTR, "named-by-hand.home.arpa"),
        rec("other.home.arpa", RecordType::A, "192.168.1.99"),
    };
    // Declaring home.arpa a zone turns undefined names under it into NxDomain instead of None.
    d.zones = {"home.arpa"};
    d.forwarders = {{"corp.example", "10.0.0.53"}, {"lab.corp.example", "10.0.1.53"},
                    {"168.192.in-addr.arpa", "192.168.1.1"}};
    return d;
}

// With the defaults, a row that expects no records, no forwarder and no wildcard names only the
// query and the verdict.
struct Expect {
    std::string name;
    LocalVerdict verdict;
    std::vector<std::string> records = {};  // "TYPE target-or-size" of each record
    std::string forwarder = {};
    bool wildcard = false;
};

// A record with a target shows that target; any other record shows its rdata size in octets. For
// example, "hello" as TXT gives "TXT 6": one length octet plus five, the same length-prefixed form
// as the 12 octets of the 11-character TXT in records_test.
std::vector<std::string> describe(const LocalMatch& m) {
    std::vector<std::string> out;
    for (const CompiledRecord& r : m.records) {
        std::string text(typeName(static_cast<RecordType>(r.type)));
        text += ' ';
        text += r.target.empty() ? std::to_string(r.rdata.size()) : r.target;
        out.push_back(std::move(text));
    }
    return out;
}

void check(const LocalNames& ln, const std::vector<Expect>& cases) {
    for (const Expect& c : cases) {
        LocalMatch m = ln.find(c.name);
        EXPECT_EQ(m.verdict, c.verdict) << c.name;
        EXPECT_EQ(describe(m), c.records) << c.name;
        EXPECT_EQ(m.wildcard, c.wildcard) << c.name;
        // The forwarder pointer is null unless a forwarder matched, so a missing one compares as
        // "".
        EXPECT_EQ(m.forwarder ? m.forwarder->domain : "", c.forwarder) << c.name;
    }
}

TEST(Lookup, RecordsZonesWildcardsForwarders) {
    auto ln = LocalNames::compile(homeNetwork());
    EXPECT_FALSE(ln->empty());
    using V = LocalVerdict;
    // These rows show that lookups ignore case and a trailing dot. Records come back as A, TXT,
    // AAAA, not in the order they were given. An escaped dot joins labels. Wildcards cover any
    // depth below, but not their own parent. The longest forwarder suffix wins. Empty and root
    // queries give None.
    check(*ln, {
                   {"nas.home.arpa", V::Records, {"A 4", "TXT 6", "AAAA 16"}},
                   {"NAS.Home.ARPA.", V::Records, {"A 4", "TXT 6", "AAAA 16"}},
                   {"www.home.arpa", V::Records, {"CNAME nas.home.arpa"}},
                   {"missing.home.arpa", V::NxDomain},
                   {"deep.missing.home.arpa", V::NxDomain},
                   {"home.arpa", V::NoData},    // the zone's apex
                   {"b.home.arpa", V::NoData},  // above a.b.home.arpa: exists, empty
                   {"x.a.b.home.arpa", V::NxDomain},
                   {R"(nas\.home.arpa)", V::None},  // one label "nas.home" under "arpa"
                   {"nas.home.arpb", V::None},  // a top label ending otherwise
                   {"box.dev.example", V::Records, {"A 4"}},                    // exact beats wildcard
                   {"web.dev.example", V::Records, {"A 4"}, "", true},          // one label below
                   {"a.b.c.dev.example", V::Records, {"A 4"}, "", true},        // several labels below
                   {"y.box.dev.example", V::Records, {"A 4"}, "", true},        // below an exact name
                   {"dev.example", V::None},                                    // not below itself
                   {"printer", V::Records, {"A 4"}},
                   {"printer.example.com", V::None},
                   {"www.example.com", V::None},
                   {"corp.example", V::Forward, {}, "corp.example"},
                   {"git.corp.example", V::Forward, {}, "corp.example"},
                   {"ci.lab.corp.example", V::Forward, {}, "lab.corp.example"},  // the longest suffix
                   {"notcorp.example", V::None},
                   {"", V::None},
                   {".", V::None},
               });
    // The closest wildcard wins.
    LocalMatch m = ln->find("q.x.dev.example");
    // Both wildcard records are A records of 4 octets, so describe cannot tell them apart. Only
    // the rdata check shows which wildcard answered.
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(m.records[0].rdata, std::string("\x0a\0\0\x06", 4));
}

// With the default settings, each A and AAAA address answers its reverse name with a PTR to the
// owner. A hand-made PTR for the same address replaces the generated one and is not joined with
// it.
TEST(Lookup, PointersFromAddresses) {
    LocalNamesData d = homeNetwork();
    auto ln = LocalNames::compile(d);
    using V = LocalVerdict;
    check(*ln, {
                   {"10.1.168.192.in-addr.arpa", V::Records, {"PTR nas.home.arpa"}},
                   {"0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa", V::Records,
                    {"PTR nas.home.arpa"}},
                   // A PTR of the user's own stands alone: other.home.arpa's address adds none.
                   {"99.1.168.192.in-addr.arpa", V::Records, {"PTR named-by-hand.home.arpa"}},
                   // Other reverse names of the forwarded zone still go to its forwarder.
                   {"1.1.168.192.in-addr.arpa", V::Forward, {}, "168.192.in-addr.arpa"},
                   // A wildcard's address makes no PTR.
                   {"5.0.0.10.in-addr.arpa", V::None},
               });
    // With publishPtr off, the generated PTRs disappear and those reverse names fall back to the
    // forwarder of their zone. Hand-made PTRs are unaffected.
    d.publishPtr = false;
    ln = LocalNames::compile(d);
    check(*ln, {
                   {"10.1.168.192.in-addr.arpa", V::Forward, {}, "168.192.in-addr.arpa"},
                   {"99.1.168.192.in-addr.arpa", V::Records, {"PTR named-by-hand.home.arpa"}},
               });
    // Hosts files' addresses always answer their reverse look-up; beside a CNAME they are left out.
    ln = LocalNames::compile(d, {rec("tv", RecordType::A, "192.168.1.30"), rec("tv", RecordType::A, "192.168.1.30"),
                                 rec("www.home.arpa", RecordType::A, "192.168.1.31")});
    check(*ln, {
                   {"30.1.168.192.in-addr.arpa", V::Records, {"PTR tv"}},
                   {"tv", V::Records, {"A 4"}},
                   {"www.home.arpa", V::Records, {"CNAME nas.home.arpa"}},
                   {"31.1.168.192.in-addr.arpa", V::Forward, {}, "168.192.in-addr.arpa"},
               });
    // Only the CNAME clash is counted; the repeated tv pair is not.
    EXPECT_EQ(ln->skippedHostsRecords(), 1u);
}

// With answerPrivateReverse off, unknown private reverse names give None. With it on, names in
// those zones get NxDomain, or NoData at the zone apex and above local PTRs. A covering forwarder
// and public address space still take precedence.
TEST(Lookup, PrivateReverseSetting) {
    LocalNamesData d;
    d.records = {rec("nas.home.arpa", RecordType::A, "192.168.1.10")};
    d.forwarders = {{"10.in-addr.arpa", "10.0.0.1"}};
    using V = LocalVerdict;
    auto off = LocalNames::compile(d);
    check(*off, {
                    {"10.1.168.192.in-addr.arpa", V::Records, {"PTR nas.home.arpa"}},
                    {"11.1.168.192.in-addr.arpa", V::None},  // relayed as today
                    {"1.0.0.127.in-addr.arpa", V::None},
                });
    d.answerPrivateReverse = true;
    auto on = LocalNames::compile(d);
    check(*on, {
                   {"10.1.168.192.in-addr.arpa", V::Records, {"PTR nas.home.arpa"}},
                   {"11.1.168.192.in-addr.arpa", V::NxDomain},
                   {"1.168.192.in-addr.arpa", V::NoData},  // above a local PTR
                   {"168.192.in-addr.arpa", V::NoData},    // the zone's apex
                   {"1.0.0.127.IN-ADDR.ARPA.", V::NxDomain},
                   {"1.2.3.10.in-addr.arpa", V::Forward, {}, "10.in-addr.arpa"},  // a forwarder covers it
                   {"8.8.8.8.in-addr.arpa", V::None},                             // public space
                   {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.e.f.ip6.arpa", V::NxDomain},
                   {"www.example.com", V::None},
               });
    // The setting alone is enough to leave the empty state.
    LocalNamesData only;
    only.answerPrivateReverse = true;
    EXPECT_FALSE(LocalNames::compile(only)->empty());
    EXPECT_EQ(LocalNames::compile(only)->find("1.1.168.192.in-addr.arpa").verdict, V::NxDomain);
}

TEST(Lookup, NothingDefinedIsEmpty) {
    // An empty LocalNamesData compiles to an empty snapshot that answers None to every query.
    auto ln = LocalNames::compile({});
    EXPECT_TRUE(ln->empty());
    EXPECT_EQ(ln->find("nas.home.arpa").verdict, LocalVerdict::None);
    EXPECT_EQ(ln->find("1.1.168.192.in-addr.arpa").verdict, LocalVerdict::None);
}

TEST(Lookup, ManyTopLabels) {
    // Past the small set of top labels every query is looked up; answers stay the same.
    LocalNamesData d;
    // Twenty distinct top labels, tld0 to tld19, push the snapshot past its small set of top
    // labels.
    for (int i = 0; i < 20; ++i) d.records.push_back(rec("host.tld" + std::to_string(i), RecordType::A, "10.0.0.1"));
    auto ln = LocalNames::compile(d);
    EXPECT_EQ(ln->find("host.tld7").verdict, LocalVerdict::Records);
    EXPECT_EQ(ln->find("other.tld7").verdict, LocalVerdict::None);
    EXPECT_EQ(ln->find("www.example.com").verdict, LocalVerdict::None);
}

}  // namespace
}  // namespace sv::localnames
