// Local answers on the wire: queries built octet by octet, answers read back with ldns.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <vector>

#include "dns/local_answer.h"
#include "wire_builder.h"

namespace sv::dns {
namespace {

using localnames::LocalNames;
using localnames::LocalNamesData;
using localnames::LocalRecord;
using test::Wire;

// Builds one record through makeRecord, whose arguments run name, type, TTL, data. An empty TTL
// leaves the default, which the expected strings show as 300. A rejected record fails the test,
// but its value is still returned.
LocalRecord rec(std::string name, std::string type, std::string data, std::string ttl = "") {
    Result<LocalRecord> r = localnames::makeRecord(name, type, ttl, data);
    EXPECT_FALSE(r.error) << name << ": " << r.error.message();
    return r.value;
}

// Builds the local data the tests query. home.arpa is declared a zone, so an unknown name under it
// gets NXDOMAIN, while names under dev.example answer through the wildcard.
std::shared_ptr<const LocalNames> homeNetwork() {
    LocalNamesData d;
    d.records = {
        rec("nas.home.arpa", "A", "192.168.1.10"),
        rec("nas.home.arpa", "AAAA", "fd00::10", "60"),
        rec("nas.home.arpa", "TXT", "\"hello world\" \"two\""),
        rec("home.arpa", "MX", "10 nas.home.arpa"),
        rec("_http._tcp.home.arpa", "SRV", "0 5 80 nas.home.arpa"),
        rec("www.home.arpa", "CNAME", "nas.home.arpa"),
        rec("alias.home.arpa", "CNAME", "www.home.arpa"),
        rec("ext.home.arpa", "CNAME", "www.example.com"),
        rec("gone.home.arpa", "CNAME", "nothing.home.arpa"),
        rec("loop1.home.arpa", "CNAME", "loop2.home.arpa"),
        rec("loop2.home.arpa", "CNAME", "loop1.home.arpa"),
        rec("*.dev.example", "A", "10.0.0.5"),
    };
    // d0 .. d8: eight CNAMEs, then an address; e0 .. e9: nine CNAMEs.
    auto hop = [](char series, int i) {
        // hop('d', 3) gives "d3.home.arpa".
        std::string name(1, series);
        name += std::to_string(i);
        name += ".home.arpa";
        return name;
    };
    // d0 to d7 each point to the next, so d0 reaches d8's A record after eight CNAMEs. The e
    // series needs nine, and the cases expect SERVFAIL for e0.
    for (int i = 0; i < 8; ++i) d.records.push_back(rec(hop('d', i), "CNAME", hop('d', i + 1)));
    d.records.push_back(rec("d8.home.arpa", "A", "192.168.1.8"));
    for (int i = 0; i < 9; ++i) d.records.push_back(rec(hop('e', i), "CNAME", hop('e', i + 1)));
    d.records.push_back(rec("e9.home.arpa", "A", "192.168.1.9"));
    d.zones = {"home.arpa"};
    return LocalNames::compile(d);
}

// Flags 0x0100 set only RD. With edns the additional count is 1, and an OPT record offering a
// 4096-octet payload follows the question.
std::vector<uint8_t> query(std::string_view name, uint16_t type, bool edns = false, uint16_t id = 0x1234) {
    Wire w;
    w.header(id, 0x0100, 1, 0, 0, edns ? 1 : 0).question(name, type);
    if (edns) w.opt(4096);
    return w.b;
}

// What ldns reads in an answer.
struct Read {
    bool parsed = false;
    uint16_t id = 0;
    int rcode = -1;
    bool aa = false, tc = false, rd = false, ra = false;
    std::string question;
    std::vector<std::string> answers;
    size_t additional = 0;
};

// Decodes with ldns into Read. On failure parsed stays false and every other field keeps its
// default, so callers check parsed first.
Read readAnswer(const uint8_t* data, size_t size) {
    Read r;
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, data, size) != LDNS_STATUS_OK) return r;
    r.parsed = true;
    r.id = ldns_pkt_id(pkt);
    r.rcode = ldns_pkt_get_rcode(pkt);
    r.aa = ldns_pkt_aa(pkt);
    r.tc = ldns_pkt_tc(pkt);
    r.rd = ldns_pkt_rd(pkt);
    r.ra = ldns_pkt_ra(pkt);
    // Renders only the owner name for the question and the whole record for answers. Trailing
    // newlines are removed and tabs become spaces, so the text compares with the expected strings.
    auto text = [](const ldns_rr* rr, bool question) {
        char* s = question ? ldns_rdf2str(ldns_rr_owner(rr)) : ldns_rr2str(rr);
        std::string out(s);
        free(s);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        for (char& c : out)
            if (c == '\t') c = ' ';
        return out;
    };
    if (ldns_pkt_qdcount(pkt) == 1) r.question = text(ldns_rr_list_rr(ldns_pkt_question(pkt), 0), true);
    for (size_t i = 0; i < ldns_pkt_ancount(pkt); ++i) r.answers.push_back(text(ldns_rr_list_rr(ldns_pkt_answer(pkt), i), false));
    // The OPT record is counted through ldns_pkt_edns on top of ARCOUNT, so an EDNS answer with
    // nothing else in the additional section gives 1.
    r.additional = ldns_pkt_arcount(pkt) + (ldns_pkt_edns(pkt) ? 1 : 0);
    ldns_pkt_free(pkt);
    return r;
}

struct Answered {
    LocalAnswer answer;
    Read read;
};

// Parses the query, looks up its question name, writes the local answer and checks that the result
// parses again. limit is the size the client accepts.
Answered answer(const LocalNames& names, const std::vector<uint8_t>& q, size_t limit = 65535) {
    MessageView m;
    EXPECT_EQ(parseMessage(Bytes(q), m), ParseResult::Ok);
    // The buffer is static and shared by every call. Read is taken from it before returning, so a
    // later call overwriting it does not change earlier results.
    static uint8_t out[65535];
    char text[kMaxNameText];
    localnames::LocalMatch match = names.find(nameText(m.wire, m.question.start, text));
    LocalAnswer a = writeLocalAnswer(m, names, match, out, sizeof out, limit);
    MessageView parsed;
    EXPECT_EQ(parseMessage(Bytes(out, a.length), parsed), ParseResult::Ok);
    return {a, readAnswer(out, a.length)};
}

TEST(LocalAnswer, EveryTypeAndTheNegativeAnswers) {
    auto names = homeNetwork();
    struct Case {
        std::string name;
        uint16_t type;
        int rcode;
        std::vector<std::string> answers;
    } cases[] = {
        {"nas.home.arpa", 1, 0, {"nas.home.arpa. 300 IN A 192.168.1.10"}},
        {"NAS.Home.Arpa.", 1, 0, {"NAS.Home.Arpa. 300 IN A 192.168.1.10"}},  // the question's letters
        {"nas.home.arpa", 28, 0, {"nas.home.arpa. 60 IN AAAA fd00::10"}},
        {"nas.home.arpa", 16, 0, {"nas.home.arpa. 300 IN TXT \"hello world\" \"two\""}},
        {"home.arpa", 15, 0, {"home.arpa. 300 IN MX 10 nas.home.arpa."}},
        {"_http._tcp.home.arpa", 33, 0, {"_http._tcp.home.arpa. 300 IN SRV 0 5 80 nas.home.arpa."}},
        {"10.1.168.192.in-addr.arpa", 12, 0, {"10.1.168.192.in-addr.arpa. 300 IN PTR nas.home.arpa."}},
        {"x.y.dev.example", 1, 0, {"x.y.dev.example. 300 IN A 10.0.0.5"}},  // the wildcard answers for the name
        {"nas.home.arpa", 15, 0, {}},                                       // NODATA
        {"x.dev.example", 28, 0, {}},
        {"missing.home.arpa", 1, 3, {}},  // NXDOMAIN in the zone
        {"home.arpa", 1, 0, {}},
        // CNAMEs: the chain and the target's records, within local data.
        {"www.home.arpa", 1, 0, {"www.home.arpa. 300 IN CNAME nas.home.arpa.", "nas.home.arpa. 300 IN A 192.168.1.10"}},
        {"alias.home.arpa", 28, 0,
         {"alias.home.arpa. 300 IN CNAME www.home.arpa.", "www.home.arpa. 300 IN CNAME nas.home.arpa.",
          "nas.home.arpa. 60 IN AAAA fd00::10"}},
        {"www.home.arpa", 5, 0, {"www.home.arpa. 300 IN CNAME nas.home.arpa."}},
        {"www.home.arpa", 15, 0, {"www.home.arpa. 300 IN CNAME nas.home.arpa."}},  // the target has no MX
        {"gone.home.arpa", 1, 3, {"gone.home.arpa. 300 IN CNAME nothing.home.arpa."}},
        {"loop1.home.arpa", 1, 2, {}},
        {"e0.home.arpa", 1, 2, {}},
    };
    for (const Case& c : cases) {
        Answered a = answer(*names, query(c.name, c.type));
        EXPECT_EQ(a.answer.kind, LocalAnswer::Kind::Answered) << c.name;
        ASSERT_TRUE(a.read.parsed) << c.name;
        EXPECT_EQ(a.read.id, 0x1234);
        EXPECT_EQ(a.read.rcode, c.rcode) << c.name << " " << c.type;
        // Only SERVFAIL (RCODE 2) answers lack AA; NXDOMAIN and NODATA from local data are
        // authoritative.
        EXPECT_EQ(a.read.aa, c.rcode != 2) << c.name;
        EXPECT_TRUE(a.read.rd && a.read.ra && !a.read.tc) << c.name;
        EXPECT_EQ(a.read.answers, c.answers) << c.name << " " << c.type;
        // ldns prints the question name with a trailing dot: "nas.home.arpa" (13 characters) reads
        // back as 14, while "NAS.Home.Arpa." keeps its 14.
        EXPECT_EQ(a.read.question.size(), c.name.size() + (c.name.back() == '.' ? 0 : 1)) << c.name;
    }
    // Eight CNAMEs are followed.
    Answered eight = answer(*names, query("d0.home.arpa", 1));
    // Nine answers come back: the eight CNAMEs d0 to d7 and d8's A record.
    EXPECT_EQ(eight.read.rcode, 0);
    ASSERT_EQ(eight.read.answers.size(), 9u);
    EXPECT_EQ(eight.read.answers.back(), "d8.home.arpa. 300 IN A 192.168.1.8");
}

// Ext.home.arpa points outside local data, so the local CNAME is written and its target handed
// back for resolving. appendChasedAnswer then adds the resolved records after it.
TEST(LocalAnswer, ChaseLeavesLocalDataAndIsCompleted) {
    auto names = homeNetwork();
    std::vector<uint8_t> q = query("Ext.home.arpa", 1, true, 0x4321);
    MessageView m;
    ASSERT_EQ(parseMessage(Bytes(q), m), ParseResult::Ok);
    uint8_t out[4096];
    LocalAnswer a = writeLocalAnswer(m, *names, names->find("Ext.home.arpa"), out, sizeof out, udpLimit(m));
    ASSERT_EQ(a.kind, LocalAnswer::Kind::Chase);
    EXPECT_EQ(a.target, "www.example.com");

    // The usual path's answer for www.example.com, compressed as upstreams send it: a CNAME
    // whose data points back at the question, then an A record owned by that data.
    Wire up;
    up.header(0x9999, 0x8180, 1, 2).question("www.example.com", 1);
    up.pointer(12).u16(5).u16(1).u32(60).u16(6).raw({3, 'c', 'd', 'n'}).pointer(12);
    size_t cnameData = up.b.size() - 6;
    up.pointer(static_cast<uint16_t>(cnameData)).u16(1).u16(1).u32(30).u16(4).raw({93, 184, 216, 34});
    MessageView resolved;
    ASSERT_EQ(parseMessage(Bytes(up.b), resolved), ParseResult::Ok);
    // The chased records start at a.length, right after the local CNAME. The expected result keeps
    // the client's ID and its "Ext" letters and takes the upstream TTLs 60 and 30.
    size_t n = appendChasedAnswer(m, resolved, out, a.length, sizeof out, udpLimit(m));
    Read r = readAnswer(out, n);
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.id, 0x4321);
    EXPECT_EQ(r.rcode, 0);
    EXPECT_EQ(r.answers, (std::vector<std::string>{"Ext.home.arpa. 300 IN CNAME www.example.com.",
                                                   "www.example.com. 60 IN CNAME cdn.www.example.com.",
                                                   "cdn.www.example.com. 30 IN A 93.184.216.34"}));
    EXPECT_EQ(r.additional, 1u);  // the OPT record, last

    // An NXDOMAIN from upstream carries its code through.
    Wire nx;
    // 0x8183 is a response with RCODE 3 and no answers. The local answer is written again below
    // because out was filled above.
    nx.header(0x9999, 0x8183, 1).question("www.example.com", 1);
    ASSERT_EQ(parseMessage(Bytes(nx.b), resolved), ParseResult::Ok);
    a = writeLocalAnswer(m, *names, names->find("Ext.home.arpa"), out, sizeof out, udpLimit(m));
    r = readAnswer(out, appendChasedAnswer(m, resolved, out, a.length, sizeof out, udpLimit(m)));
    EXPECT_EQ(r.rcode, 3);
    // Only the local CNAME remains in the answer section.
    EXPECT_EQ(r.answers.size(), 1u);
}

TEST(LocalAnswer, TooLongForTheClientIsTruncated) {
    auto names = homeNetwork();
    // With a 40-octet limit, header (12) and question (15 + 4) take 31 octets and leave 9, too few
    // for the TXT record, so TC is set and the answer section stays empty.
    Answered small = answer(*names, query("nas.home.arpa", 16), 40);
    EXPECT_TRUE(small.read.tc);
    EXPECT_TRUE(small.read.answers.empty());
    EXPECT_EQ(small.read.rcode, 0);
    // With EDNS the answer says so too.
    Answered edns = answer(*names, query("nas.home.arpa", 1, true));
    EXPECT_EQ(edns.read.additional, 1u);
    EXPECT_EQ(edns.read.answers.size(), 1u);
}

TEST(LocalAnswer, OnlyStandardQueriesOfClassIN) {
    // The first query has class 3 in its question; the second has opcode 4 in bits 11 to 14 of the
    // flags.
    std::vector<uint8_t> chaos = Wire().header(1, 0, 1).question("nas.home.arpa", 1, 3).b;
    std::vector<uint8_t> notify = Wire().header(1, 4 << 11, 1).question("nas.home.arpa", 1).b;
    MessageView m;
    ASSERT_EQ(parseMessage(Bytes(chaos), m), ParseResult::Ok);
    EXPECT_FALSE(asksLocalNames(m));
    ASSERT_EQ(parseMessage(Bytes(notify), m), ParseResult::Ok);
    EXPECT_FALSE(asksLocalNames(m));
    // The same name as a plain class IN query with RD is accepted.
    std::vector<uint8_t> q = query("nas.home.arpa", 1);
    ASSERT_EQ(parseMessage(Bytes(q), m), ParseResult::Ok);
    EXPECT_TRUE(asksLocalNames(m));
}

}  // namespace
}  // namespace sv::dns
