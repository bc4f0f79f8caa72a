// The message layer: what decodes and what does not, names and keys, answers built in place,
// and the log rendering.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dns/format_msg.h"
#include "dns/mnemonics.h"
#include "dns/reply.h"
#include "dns/wire.h"
#include "wire_builder.h"

namespace sv::dns {
namespace {

using test::Wire;

ParseResult parse(const std::vector<uint8_t>& b, MessageView& m) { return parseMessage(Bytes(b), m); }

TEST(Wire, DecodeRules) {
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        ParseResult want;
    };
    // A header takes 12 octets, so 11 gives ShortHeader, and the first question starts at offset
    // 12. Compression pointers must point strictly backwards, so a pointer at 12 to 12 or a
    // forward one to 20 fails. The second question's pointer to 14 lands on the label "example" of
    // the first (1 'a', then 7 'example') and decodes.
    const std::vector<Case> cases = {
        {"plain query", Wire().header(1, 0x0100, 1).question("example.com", 1).b, ParseResult::Ok},
        {"root question", Wire().header(1, 0, 1).question(".", 2).b, ParseResult::Ok},
        {"no question", Wire().header(1, 0, 0).b, ParseResult::Ok},
        {"trailing octets ignored", Wire().header(1, 0, 1).question("a.b", 1).raw({1, 2, 3}).b, ParseResult::Ok},
        {"11 octets", Wire().header(1, 0, 0).cut(1).b, ParseResult::ShortHeader},
        {"empty", {}, ParseResult::ShortHeader},
        {"question cut short", Wire().header(7, 0, 1).question("example.com", 1).cut(3).b, ParseResult::Malformed},
        {"name cut inside a label", Wire().header(7, 0, 1).raw({7, 'e', 'x'}).b, ParseResult::Malformed},
        {"more questions than present", Wire().header(7, 0, 2).question("a", 1).b, ParseResult::Malformed},
        {"pointer to itself", Wire().header(7, 0, 1).pointer(12).u16(1).u16(1).b, ParseResult::Malformed},
        {"pointer forwards", Wire().header(7, 0, 1).pointer(20).u16(1).u16(1).name("a").b, ParseResult::Malformed},
        {"pointer loop between names",
         Wire().header(7, 0, 2).raw({1, 'a'}).pointer(19).u16(1).u16(1).raw({1, 'b'}).pointer(12).u16(1).u16(1).b,
         ParseResult::Malformed},
        {"pointer backwards", Wire().header(7, 0, 2).question("a.example", 1).pointer(14).u16(1).u16(1).b,
         ParseResult::Ok},
        {"reserved label type", Wire().header(7, 0, 1).raw({0x41, 'a', 0}).u16(1).u16(1).b, ParseResult::Malformed},
        {"label over 63 is a pointer-type error", Wire().header(7, 0, 1).raw({0x80, 0}).u16(1).u16(1).b,
         ParseResult::Malformed},
        {"name over 255 octets",
         Wire().header(7, 0, 1).name(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                      "." + std::string(63, 'd')).u16(1).u16(1).b,
         ParseResult::Malformed},
        {"rdlength past the end",
         Wire().header(7, 0x8000, 1, 1).question("a", 1).name("a").u16(1).u16(1).u32(5).u16(9).raw({1, 2, 3, 4}).b,
         ParseResult::Malformed},
        {"A record with 3 octets", Wire().header(7, 0x8000, 1, 1).question("a", 1).record("a", 1, 5, {1, 2, 3}).b,
         ParseResult::Malformed},
        {"CNAME whose name overruns its data",
         Wire().header(7, 0x8000, 1, 1).question("a", 5).record("a", 5, 5, {3, 'x', 'y'}).b, ParseResult::Malformed},
        {"CNAME with a good compressed name",
         Wire().header(7, 0x8000, 1, 1).question("a.example", 5).record("a.example", 5, 5, {1, 'b', 0xC0, 14}).b,
         ParseResult::Ok},
        {"OPT with a broken option", Wire().header(7, 0, 1, 0, 0, 1).question("a", 1).opt(1232, false, {0, 10, 0, 9, 1}).b,
         ParseResult::Malformed},
        {"unknown type, any data", Wire().header(7, 0x8000, 1, 1).question("a", 65).record("a", 65, 5, {9, 9}).b,
         ParseResult::Ok},
    };
    // Four 63-octet labels make 4 × 64 + 1 = 257 octets, over the 255 limit. Label octets 0x41 and
    // 0x80 have top bits 01 and 10, neither a length nor a pointer. Data must fit its type: an A
    // record of 3 octets, a CNAME label claiming 3 octets with 2 left, and an option of length 9
    // with 1 octet all fail, while type 65 takes any data.
    for (const auto& c : cases) {
        MessageView m;
        EXPECT_EQ(parse(c.wire, m), c.want) << c.name;
    }
}

// The OPT record's TTL field 0x01000000 puts 1 in the extended-RCODE octet, and its class field
// carries the 4096-octet payload.
TEST(Wire, ViewFields) {
    auto b = Wire()
                 .header(0xBEEF, 0x8180, 1, 2, 0, 1)
                 .question("Example.COM", 1)
                 .record("Example.COM", 5, 3600, test::nameData("www.example.com"))
                 .record("www.example.com", 1, 60, {192, 0, 2, 1})
                 .record(".", 41, 0x01000000, {}, 4096)  // OPT, extended RCODE 1
                 .b;
    MessageView m;
    ASSERT_EQ(parse(b, m), ParseResult::Ok);
    EXPECT_EQ(m.id(), 0xBEEF);
    EXPECT_TRUE(m.header.qr());
    EXPECT_TRUE(m.hasQuestion);
    EXPECT_EQ(m.question.type, 1);
    EXPECT_TRUE(m.hasAnswer);
    EXPECT_EQ(m.firstAnswer.ttl, 3600u);
    EXPECT_EQ(m.ednsPayload, 4096);
    // The extended RCODE is the OPT octet shifted left by four plus the header's four bits: 1 × 16
    // + 0 = 16.
    EXPECT_EQ(m.rcode(), 16);  // extended: BADSIG
    char text[kMaxNameText];
    // The question name keeps its letters as sent and gains a trailing dot.
    EXPECT_EQ(nameText(m.wire, m.question.start, text), "Example.COM.");
}

TEST(Wire, NameTextEscapesAndCompare) {
    auto b = Wire().header(1, 0, 2).raw({3, 'a', '.', 'b', 2, ' ', 0xFF, 0}).u16(1).u16(1).question("A.\\", 1).b;
    MessageView m;
    ASSERT_EQ(parse(b, m), ParseResult::Ok);
    char text[kMaxNameText];
    // A dot inside a label is escaped as \. and other octets as a backslash plus three decimal
    // digits, here 32 and 255.
    EXPECT_EQ(nameText(m.wire, m.question.start, text), "a\\.b.\\032\\255.");

    auto x = Wire().header(1, 0, 1).question("WWW.Example.com", 1).b;
    auto y = Wire().header(1, 0, 2).question("example.com", 1).raw({3, 'w', 'w', 'w', 0xC0, 12}).u16(1).u16(1).b;
    MessageView mx, my;
    ASSERT_EQ(parse(x, mx), ParseResult::Ok);
    ASSERT_EQ(parse(y, my), ParseResult::Ok);
    SectionIterator it(my, 0);
    RecordView first, second;
    ASSERT_TRUE(it.next(first) && it.next(second));
    EXPECT_TRUE(namesEqual(mx.wire, mx.question.start, my.wire, second.start));
    EXPECT_FALSE(namesEqual(mx.wire, mx.question.start, my.wire, first.start));
}

TEST(Reply, AnswersBuiltInPlace) {
    auto q = Wire().header(0x1234, 0x0100, 1, 0, 0, 1).question("Ads.Example.com", 28).opt(4096).b;
    MessageView m;
    ASSERT_EQ(parse(q, m), ParseResult::Ok);
    uint8_t out[kMaxOwnAnswer];

    // Blocked: NOERROR, RA, RD copied, the AAAA question, one A record with TTL 0.
    size_t n = writeAddressAnswer(m, IPv4{192, 168, 1, 5}, out);
    // The query asks AAAA, yet the answer carries type 1. Its owner is a pointer to the question
    // at offset 12, and the query's OPT record is not echoed (additional count 0).
    auto want = Wire().header(0x1234, 0x8180, 1, 1).question("Ads.Example.com", 28)
                    .pointer(12).u16(1).u16(1).u32(0).u16(4).raw({192, 168, 1, 5}).b;
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), want);

    // Without an address the record is still written, with zero-length data.
    n = writeAddressAnswer(m, std::nullopt, out);
    want = Wire().header(0x1234, 0x8180, 1, 1).question("Ads.Example.com", 28).pointer(12).u16(1).u16(1).u32(0).u16(0).b;
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), want);

    // With false the expected flags are 0x8103: QR, the copied RD and RCODE 3, without the RA bit
    // 0x0080 that 0x8180 carries above.
    n = writeReply(m, kRcodeNXDomain, false, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), Wire().header(0x1234, 0x8103, 1).question("Ads.Example.com", 28).b);

    // A compressed question name is written out whole.
    auto q2 = Wire().header(9, 0, 2).question("example.com", 1).raw({1, 'x', 0xC0, 12}).u16(1).u16(1).b;
    // q2's second question is a compressed x.example.com. Only the first question is written back,
    // with a question count of 1.
    MessageView m2;
    ASSERT_EQ(parse(q2, m2), ParseResult::Ok);
    n = writeReply(m2, kRcodeServFail, false, out);
    // q2 had no RD, so 0x8002 carries only QR and RCODE 2.
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), Wire().header(9, 0x8002, 1).question("example.com", 1).b);

    // Three octets are less than a header, so the FORMERR reply has ID 0; with a whole header the
    // ID is copied. In both cases only QR and RCODE 1 are set and no question is echoed.
    const std::vector<uint8_t> shortMsg = {0xAB, 0xCD, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(out, out + writeFormErr(Bytes(shortMsg), out)), Wire().header(0, 0x8001, 0).b);
    EXPECT_EQ(std::vector<uint8_t>(out, out + writeFormErr(Bytes(q), out)), Wire().header(0x1234, 0x8001, 0).b);
}

// The Name functions return an empty string for a code missing from their table. The Text forms
// fall back to TYPE or CLASS plus the number, written into buf.
TEST(Mnemonics, TablesAndFallbacks) {
    char buf[16];
    EXPECT_EQ(typeName(28), "AAAA");
    EXPECT_EQ(typeName(23), "NSAP-PTR");
    EXPECT_EQ(typeName(65), "");
    EXPECT_EQ(typeText(65, buf), "TYPE65");
    EXPECT_EQ(typeName(65535), "Reserved");
    EXPECT_EQ(className(254), "NONE");
    EXPECT_EQ(classText(42, buf), "CLASS42");
    EXPECT_EQ(opcodeName(3), "");
    EXPECT_EQ(opcodeName(4), "NOTIFY");
    EXPECT_EQ(rcodeName(22), "BADTRUNC");
    EXPECT_EQ(rcodeName(11), "");
}

// Renders raw octets; elsewhere formatMsg is also called with a parsed MessageView.
std::string render(const std::vector<uint8_t>& b) { return formatMsg(Bytes(b)); }

TEST(FormatMsg, ExampleLine) {
    // The OPT record is rendered as a pseudo-section inside Extra, with its payload shown as udp:
    // 4096.
    auto b = Wire().header(4660, 0x0100, 1, 0, 0, 1).question("example.com", 1).opt(4096).b;
    EXPECT_EQ(render(b),
              "msg[Id = 4660, Response = false, Opcode = QUERY, Authoritative = false, Truncated = false, "
              "RecursionDesired = true, RecursionAvailable = false, Zero = false, AuthenticatedData = false, "
              "CheckingDisabled = false, Rcode = NOERROR, Questions = [[;example.com.\tIN\t A]], Answers = [], "
              "NS = [], Extra = [[\n;; OPT PSEUDOSECTION:\n; EDNS: version 0; flags: ; udp: 4096]]]");
}

TEST(FormatMsg, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        std::string wantPart;
    };
    // Codes missing from the tables render as empty text: opcode 3, opcode 15 from flags 0xFFF0,
    // and RCODE 23 (low bits 7 plus 1 × 16 from the OPT octet). Types outside the table use TYPE65
    // and the \# form: the length, then the data in hex.
    const std::vector<Case> cases = {
        {"empty sections", Wire().header(0, 0, 0).b, "Questions = [], Answers = [], NS = [], Extra = []]"},
        {"two questions", Wire().header(1, 0, 2).question("a.example", 1).question("b.example", 28).b,
         "Questions = [[;a.example.\tIN\t A],[;b.example.\tIN\t AAAA]]"},
        {"opcode 3", Wire().header(1, 3 << 11, 0).b, ", Opcode = , Authoritative = "},
        {"rcode 23 via EDNS", Wire().header(1, 0x8007, 0, 0, 0, 1).record(".", 41, 0x01000000, {}, 512).b,
         ", Rcode = , Questions = ["},
        {"type 65 question", Wire().header(1, 0, 1).question("a.example", 65).b, "[[;a.example.\tIN\t TYPE65]]"},
        {"every flag", Wire().header(1, 0xFFF0, 0).b,
         "Response = true, Opcode = , Authoritative = true, Truncated = true, RecursionDesired = true, "
         "RecursionAvailable = true, Zero = true, AuthenticatedData = true, CheckingDisabled = true"},
        {"records", Wire().header(2, 0x8180, 0, 2, 1).record("example.com", 1, 300, {192, 0, 2, 1})
                        .record("example.com", 16, 60, {5, 'h', 'e', 'l', 'l', 'o'})
                        .record("example.com", 2, 10, test::nameData("ns.example.com")).b,
         "Answers = [[example.com.\t300\tIN\tA\t192.0.2.1],[example.com.\t60\tIN\tTXT\t\"hello\"]], "
         "NS = [[example.com.\t10\tIN\tNS\tns.example.com.]]"},
        {"type outside the table", Wire().header(2, 0x8180, 0, 1).record("a.example", 65, 5, {0xAB, 0x01}).b,
         "[[a.example.\t5\tIN\tTYPE65\t\\# 2 ab01]]"},
        {"OPT with DO and an option", Wire().header(2, 0, 0, 0, 0, 1).opt(1232, true, {0, 10, 0, 2, 0xCA, 0xFE}).b,
         "Extra = [[\n;; OPT PSEUDOSECTION:\n; EDNS: version 0; flags: do; udp: 1232\n; COOKIE: cafe]]"},
        {"A record without data", Wire().header(3, 0x8180, 0, 1).record("a.example", 1, 0, {}).b,
         "Answers = [[a.example.\t0\tIN\tA\t]]"},
    };
    // Each case checks one fragment and prints the whole rendering on failure.
    for (const auto& c : cases) EXPECT_NE(render(c.wire).find(c.wantPart), std::string::npos) << c.name << "\n" << render(c.wire);
}

// Random damage to real messages: whatever decodes must render and answer without reading out
// of bounds (the sanitizer build checks), and whatever does not must be refused, not crash.
TEST(Wire, SurvivesDamagedMessages) {
    // The three seeds are a query with EDNS and an option, a response with CNAME, A and an SOA
    // built from pointers, and an MX answer whose exchange is compressed.
    const std::vector<std::vector<uint8_t>> seeds = {
        Wire().header(1, 0x0100, 1, 0, 0, 1).question("www.example.com", 28).opt(4096, true, {0, 10, 0, 2, 1, 2}).b,
        Wire().header(2, 0x8180, 1, 2, 1, 0).question("example.com", 1)
            .record("example.com", 5, 3600, {3, 'w', 'w', 'w', 0xC0, 12})
            .record("www.example.com", 1, 60, {192, 0, 2, 1})
            .record("example.com", 6, 60, Wire().pointer(12).pointer(12).u32(1).u32(2).u32(3).u32(4).u32(5).b).b,
        Wire().header(3, 0x8180, 1, 1).question("example.com", 15).record("example.com", 15, 5, {0, 10, 0xC0, 12}).b,
    };
    // A fixed seed damages the messages the same way on every run, so a failure can be reproduced.
    std::mt19937 rng(20160307);
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> b = seeds[i % seeds.size()];
        // Each message gets one to four edits: overwrite an octet with a random value, remove an
        // octet, or cut the message at a random position. A cut at 0 empties it and ends the
        // edits.
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !b.empty(); ++e) {
            size_t at = rng() % b.size();
            switch (rng() % 3) {
                case 0: b[at] = static_cast<uint8_t>(rng()); break;
                case 1: b.erase(b.begin() + static_cast<long>(at)); break;
                default: b.resize(at); break;
            }
        }
        MessageView m;
        // Only messages that decode are rendered and answered, and every answer must parse again.
        if (parseMessage(Bytes(b), m) != ParseResult::Ok) continue;
        ++decoded;
        EXPECT_FALSE(formatMsg(m).empty());
        uint8_t out[kMaxOwnAnswer];
        size_t n = writeAddressAnswer(m, IPv4{10, 0, 0, 1}, out);
        MessageView reply;
        EXPECT_EQ(parseMessage(Bytes(out, n), reply), ParseResult::Ok);
    }
    // More than 100 of the 20000 messages must decode, so the rendering and answering steps are
    // actually run.
    EXPECT_GT(decoded, 100);
}

}  // namespace
}  // namespace sv::dns
