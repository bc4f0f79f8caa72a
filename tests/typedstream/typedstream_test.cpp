// Typed binary stream: the byte layouts the data files rely on, decoding of stored variants,
// and the refusals of damaged or hostile input.
#include "typedstream/typedstream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex.h"

namespace sv::typedstream {
namespace {

using sv::testing::hex;
using sv::testing::toHex;

// The definitions that lead a string set in a fresh stream; the encoding test below shows they are
// written once per stream.
const char* const kMapDefs = "0F FF 83 04 01 02 FF 84 00 01 0C 01 FF 82 00 00  0A FF 81 03 01 02 FF 82 00 00 00";
// The whole stream for the set {"ads.test"}: definitions, then one value message.
const std::string kAdsTestMap = hex(std::string(kMapDefs) + " 0E FF 84 00 01 08 61 64 73 2E 74 65 73 74 00");
// The definition a string list starts with in a fresh stream.
const char* const kListDef = "0C FF 81 02 01 02 FF 82 00 01 0C 00 00";

// Decodes one set, adding each reported key to a copy of start; the error goes out through err, so
// a caller sees both the keys and the failure. Repeated keys collapse, since std::set keeps one of
// each.
std::set<std::string> decodeSet(Decoder& dec, Error& err, std::set<std::string> start = {}) {
    err = dec.decodeStringSet([&](std::string_view k) { start.emplace(k); });
    return start;
}

// Each case writes into a fresh Encoder and output, so every expected form carries the definitions
// a new stream needs.
TEST(TypedStreamEncode, ValuesHaveTheirFixedBytes) {
    struct Case {
        const char* name;
        std::function<Error(Encoder&)> write;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"text", [](Encoder& e) { return e.encodeText("blkSettings"); },
         "0E 0C 00 0B 62 6C 6B 53 65 74 74 69 6E 67 73"},
        {"int 1", [](Encoder& e) { return e.encodeInt(1); }, "03 04 00 02"},
        {"int 1000", [](Encoder& e) { return e.encodeInt(1000); }, "05 04 00 FE 07 D0"},
        {"true", [](Encoder& e) { return e.encodeBool(true); }, "03 02 00 01"},
        {"false", [](Encoder& e) { return e.encodeBool(false); }, "03 02 00 00"},
        {"empty bytes", [](Encoder& e) { return e.encodeBytes(""); }, "03 0A 00 00"},
        {"empty text", [](Encoder& e) { return e.encodeText(""); }, "03 0C 00 00"},
        {"set ads.test", [](Encoder& e) { return e.encodeStringSet({"ads.test"}); }, toHex(kAdsTestMap)},
        {"empty set", [](Encoder& e) { return e.encodeStringSet({}); }, std::string(kMapDefs) + " 04 FF 84 00 00"},
        {"list of \"\" and x", [](Encoder& e) { return e.encodeStringList({"", "x"}); },
         std::string(kListDef) + " 07 FF 82 00 02 00 01 78"},
        // Definitions are written once per stream; the list type takes the next free id.
        {"two sets then a list",
         [](Encoder& e) {
             // An Error converts to true on failure, so the first failing call's error is returned
             // and the later calls are not made.
             if (Error err = e.encodeStringSet({"a"})) return err;
             if (Error err = e.encodeStringSet({})) return err;
             return e.encodeStringList({});
         },
         std::string(kMapDefs) + " 07 FF 84 00 01 01 61 00  04 FF 84 00 00" +
             " 0C FF 85 02 01 02 FF 86 00 01 0C 00 00  04 FF 86 00 00"},
    };
    // Guards the truncation test below, whose cuts run from 1 to 41.
    ASSERT_EQ(kAdsTestMap.size(), 42u);
    for (const Case& c : cases) {
        std::string out;
        Encoder enc(out);
        // Encoding must succeed before the bytes are compared; comparing as hex makes a mismatch
        // readable in the failure output.
        ASSERT_FALSE(c.write(enc)) << c.name;
        EXPECT_EQ(toHex(out), toHex(hex(c.expected))) << c.name;
    }
}

TEST(TypedStreamEncode, SignedAndUnsignedIntegerForms) {
    // Signed: inside an integer value message (04 00 <int>).
    const std::vector<std::pair<int64_t, const char*>> ints = {
        {0, "00"},     {1, "02"},     {-1, "01"},    {2, "04"},       {6, "0C"},          {50, "64"},
        {64, "FF 80"}, {65, "FF 82"}, {66, "FF 84"}, {-65, "FF 81"},  {-66, "FF 83"},    {1000, "FE 07 D0"},
        {INT64_MAX, "F8 FF FF FF FF FF FF FF FE"}, {INT64_MIN, "F8 FF FF FF FF FF FF FF FF"},
    };
    for (auto [value, form] : ints) {
        std::string out;
        Encoder enc(out);
        ASSERT_FALSE(enc.encodeInt(value));
        // substr(3) drops the message's first three bytes: "int 1", written as 03 04 00 02, is
        // compared as 02.
        EXPECT_EQ(toHex(out.substr(3)), toHex(hex(form))) << value;
        Decoder dec(out);
        // Starting from 7, a value not in the table, catches a decode that reports success without
        // writing.
        int64_t back = 7;
        ASSERT_FALSE(dec.decodeInt(back)) << value;
        EXPECT_EQ(back, value);
    }
    // Unsigned: the length in front of a byte sequence (0A 00 <uint> bytes).
    const std::vector<std::pair<size_t, const char*>> lengths = {
        {0, "00"}, {127, "7F"}, {128, "FF 80"}, {255, "FF FF"}, {256, "FE 01 00"}, {1000, "FE 03 E8"},
    };
    for (auto [length, form] : lengths) {
        std::string out;
        Encoder enc(out);
        std::string bytes(length, 'b');
        ASSERT_FALSE(enc.encodeBytes(bytes));
        std::string prefix = hex(form);
        // The length prefix sits just before the payload at the end of the output: for length 0,
        // written as 03 0A 00 00, at = 4 - 0 - 1 = 3 picks the final 00.
        size_t at = out.size() - length - prefix.size();
        EXPECT_EQ(toHex(out.substr(at, prefix.size())), toHex(prefix)) << length;
        Decoder dec(out);
        std::string back;
        ASSERT_FALSE(dec.decodeBytes(back));
        EXPECT_EQ(back, bytes);
    }
}

// The decoder must take the kinds in the order they were written. The second set comes without
// definitions, as the encoding test shows, so the decoder has to remember the ones read with the
// first set across the list in between.
TEST(TypedStreamDecode, ReadsEveryKindInSequence) {
    std::string data;
    Encoder enc(data);
    ASSERT_FALSE(enc.encodeText("blkSettings"));
    ASSERT_FALSE(enc.encodeInt(-66));
    ASSERT_FALSE(enc.encodeBool(true));
    ASSERT_FALSE(enc.encodeBytes(std::string("\0\xff", 2)));
    ASSERT_FALSE(enc.encodeStringSet({"ads.test", "b.test", ""}));
    ASSERT_FALSE(enc.encodeStringList({"", "x", "ünï"}));
    ASSERT_FALSE(enc.encodeStringSet({"c.test"}));

    Decoder dec(data);
    std::string text, bytes;
    int64_t number = 0;
    bool flag = false;
    // The list starts as {"old"} and must end as exactly the three decoded strings:
    // decodeStringList replaces its target, while set decoding adds.
    std::vector<std::string> list = {"old"};
    Error err;
    ASSERT_FALSE(dec.decodeText(text));
    ASSERT_FALSE(dec.decodeInt(number));
    ASSERT_FALSE(dec.decodeBool(flag));
    ASSERT_FALSE(dec.decodeBytes(bytes));
    EXPECT_EQ(decodeSet(dec, err), (std::set<std::string>{"ads.test", "b.test", ""}));
    ASSERT_FALSE(err);
    ASSERT_FALSE(dec.decodeStringList(list));
    EXPECT_EQ(decodeSet(dec, err), (std::set<std::string>{"c.test"}));
    ASSERT_FALSE(err);
    EXPECT_EQ(text, "blkSettings");
    EXPECT_EQ(number, -66);
    EXPECT_TRUE(flag);
    EXPECT_EQ(bytes, std::string("\0\xff", 2));
    EXPECT_EQ(list, (std::vector<std::string>{"", "x", "ünï"}));
    // Reading past the last message is the plain end of input, not a truncation.
    EXPECT_EQ(dec.decodeText(text).message(), "EOF");
}

// Stored streams that differ from the encoder's own output, in ids and in the order and content of
// definitions, must all decode to the same keys.
TEST(TypedStreamDecode, StoredMapVariants) {
    struct Case {
        const char* name;
        std::string data;
        std::set<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"as written", kAdsTestMap, {"ads.test"}},
        // Ids 70 (record) and 71 (map) as a process-wide numbering leaves them.
        {"renumbered ids",
         hex("0F FF 8D 04 01 02 FF 8E 00 01 0C 01 FF 8C 00 00  0A FF 8B 03 01 02 FF 8C 00 00 00"
             " 0E FF 8E 00 01 08 61 64 73 2E 74 65 73 74 00"),
         {"ads.test"}},
        // Any id from 64 up may be defined: 64 for the record, 1000 for the map.
        {"ids 64 and 1000",
         hex("11 FE 07 CF 04 01 02 FE 07 D0 00 01 0C 01 FF 80 00 00  09 7F 03 01 02 FF 80 00 00 00"
             " 0F FE 07 D0 00 01 08 61 64 73 2E 74 65 73 74 00"),
         {"ads.test"}},
        // The record type is defined first, and carries a name.
        {"record defined first, named",
         hex("0D FF 81 03 01 01 01 52 01 FF 82 00 00 00  0F FF 83 04 01 02 FF 84 00 01 0C 01 FF 82 00 00"
             " 0E FF 84 00 01 08 61 64 73 2E 74 65 73 74 00"),
         {"ads.test"}},
        // Elements of a record type with fields (a text and an integer): the fields are skipped.
        {"record elements with fields",
         hex("15 FF 81 03 01 02 FF 82 00 01 02 01 01 61 01 0C 00 02 04 00 00 00" +
             std::string(" 0F FF 83 04 01 02 FF 84 00 01 0C 01 FF 82 00 00") +
             " 13 FF 84 00 02 01 61 01 02 68 69 01 0E 00 01 62 02 FF 80 00"),
         {"a", "b"}},
        // A set without keys.
        {"no keys", hex(std::string(kMapDefs) + " 04 FF 84 00 00"), {}},
    };
    // After the set, a second decodeSet must find a clean end with no keys and the "EOF" message,
    // so no variant leaves bytes unread.
    for (const Case& c : cases) {
        Decoder dec(c.data);
        Error err;
        EXPECT_EQ(decodeSet(dec, err), c.expected) << c.name;
        EXPECT_FALSE(err) << c.name << ": " << err.message();
        EXPECT_EQ(decodeSet(dec, err).size(), 0u);
        EXPECT_EQ(err.message(), "EOF") << c.name;
    }
}

// Keys join the start set rather than replacing it.
TEST(TypedStreamDecode, SetDecodingAddsToWhatIsThere) {
    Decoder dec(kAdsTestMap);
    Error err;
    EXPECT_EQ(decodeSet(dec, err, {"a.test"}), (std::set<std::string>{"a.test", "ads.test"}));
    EXPECT_FALSE(err);
}

// A mismatch is an error other than end of input, leaves the target at 42, and passes over the
// mismatched message: the next decodeInt reads the 7 that followed the bool.
TEST(TypedStreamDecode, WrongKindFailsAndTheNextDecodeReadsOn) {
    std::string data;
    Encoder enc(data);
    ASSERT_FALSE(enc.encodeBool(true));
    ASSERT_FALSE(enc.encodeInt(7));
    ASSERT_FALSE(enc.encodeText("t"));
    ASSERT_FALSE(enc.encodeInt(8));
    Decoder dec(data);
    int64_t number = 42;
    Error err = dec.decodeInt(number);
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.is(ErrorKind::EndOfInput));
    EXPECT_EQ(number, 42);
    ASSERT_FALSE(dec.decodeInt(number));
    EXPECT_EQ(number, 7);
    // A text is not a set; the set target then still reads nothing and the integer follows.
    Error setErr;
    EXPECT_TRUE(decodeSet(dec, setErr).empty());
    EXPECT_TRUE(setErr);
    ASSERT_FALSE(dec.decodeInt(number));
    EXPECT_EQ(number, 8);
}

// Input with no bytes at all is a clean end: EndOfInput, message "EOF", target untouched.
TEST(TypedStreamDecode, EndOfInputAndTruncation) {
    Decoder empty("");
    std::string text = "keep";
    Error err = empty.decodeText(text);
    EXPECT_TRUE(err.is(ErrorKind::EndOfInput));
    EXPECT_EQ(err.message(), "EOF");
    EXPECT_EQ(text, "keep");

    // Every cut inside the 42-byte map file, also between its messages, is a truncation: the
    // definitions promise a value.
    for (size_t cut = 1; cut < kAdsTestMap.size(); ++cut) {
        // A cut at 0 would be the clean end above, so the cuts start at 1.
        Decoder dec(std::string_view(kAdsTestMap).substr(0, cut));
        Error e;
        decodeSet(dec, e);
        EXPECT_EQ(e.message(), "unexpected EOF") << "cut at " << cut;
        EXPECT_TRUE(e.is(ErrorKind::UnexpectedEOF));
    }
    // A cut inside a plain value message.
    std::string data;
    Encoder enc(data);
    ASSERT_FALSE(enc.encodeText("blkSettings"));
    ASSERT_FALSE(enc.encodeInt(1000));
    // Dropping the last byte leaves the text whole and cuts the integer's message: the text
    // decodes and the integer fails as a truncation, with number still 5.
    Decoder dec(std::string_view(data).substr(0, data.size() - 1));
    ASSERT_FALSE(dec.decodeText(text));
    int64_t number = 5;
    EXPECT_EQ(dec.decodeInt(number).message(), "unexpected EOF");
    EXPECT_EQ(number, 5);
}

// Every case must fail with an error other than end of input and leave all three targets at their
// starting values, so a refused decode writes nothing.
TEST(TypedStreamDecode, RefusesDamagedAndHostileInput) {
    enum Target { Text, Int, Set, List };
    struct Case {
        const char* name;
        std::string data;
        Target target;
    };
    const std::string defs = kMapDefs;
    const std::vector<Case> cases = {
        {"message count of 2^30", hex("FC 40 00 00 00 0C 00 00"), Text},
        {"message count longer than eight bytes", hex("F7 01 01 01 01 01 01 01 01 01"), Text},
        {"integer longer than eight bytes", hex("0C 04 00 F7 01 01 01 01 01 01 01 01 01"), Int},
        {"integer cut inside its message", hex("04 04 00 FE 07"), Int},
        {"text longer than its message", hex("05 0C 00 05 61 62"), Text},
        {"text length near 2^64", hex("0B 0C 00 F8 FF FF FF FF FF FF FF FF"), Text},
        {"empty message", hex("00 03 0C 00 00"), Text},
        {"non-zero first delta", hex("03 04 01 02"), Int},
        {"definition of id 63", hex("06 7D 03 01 00 00 00  03 0C 00 00"), Text},
        {"definition of id -1 sign trick", hex("06 01 03 01 00 00 00  03 0C 00 00"), Text},
        {"repeated definition", hex("0A FF 81 03 01 02 FF 82 00 00 00  0A FF 81 03 01 02 FF 82 00 00 00"), Set},
        {"unknown field in type description", hex("05 FF 81 08 00 00  03 0C 00 00"), Text},
        {"unknown field in map description", hex("06 FF 81 04 04 00 00  03 0C 00 00"), Text},
        {"bytes after a definition", hex("0B FF 81 03 01 02 FF 82 00 00 00 00"), Text},
        {"set count past the message", hex(defs + " 05 FF 84 00 03 00"), Set},
        {"set count near 2^64", hex(defs + " 0C FF 84 00 F8 FF FF FF FF FF FF FF FF"), Set},
        {"set element with an unknown field", hex(defs + " 07 FF 84 00 01 01 61 01"), Set},
        {"list count near 2^64", hex(std::string(kListDef) + " 0C FF 82 00 F8 FF FF FF FF FF FF FF FF"), List},
        {"list element past the message", hex(std::string(kListDef) + " 06 FF 82 00 02 00 05"), List},
        {"text read as a set", hex("03 0C 00 00"), Set},
        {"set read as a list", kAdsTestMap, List},
        {"list read as a set", hex(std::string(kListDef) + " 04 FF 82 00 00"), Set},
        {"undefined type", hex("04 FF 84 00 00"), Set},
        // An array description is not a list, even of texts.
        {"array of texts", hex("0E FF 81 01 01 02 FF 82 00 01 0C 01 04 00 00  04 FF 82 00 00"), List},
        // A map of text to text has no record elements.
        {"map of text to text", hex("0E FF 81 04 01 02 FF 82 00 01 0C 01 0C 00 00  04 FF 82 00 00"), Set},
        // The map names an element type that never gets defined.
        {"element type never defined", hex("0F FF 83 04 01 02 FF 84 00 01 0C 01 FF 82 00 00  04 FF 84 00 00"), Set},
        // A type description that describes nothing, or two things at once.
        {"empty type description", hex("03 FF 81 00  04 FF 82 00 00"), Set},
        {"record and map in one description",
         hex("16 FF 81 03 01 02 FF 82 00 00 01 01 02 FF 82 00 01 0C 01 FF 84 00 00"
             " 0A FF 83 03 01 02 FF 84 00 00 00  04 FF 82 00 00"), Set},
    };
    // Each case gets a fresh decoder and fresh starting values; only the target named by the case
    // is decoded.
    for (const Case& c : cases) {
        Decoder dec(c.data);
        Error err;
        std::string text = "keep";
        int64_t number = 9;
        std::vector<std::string> list = {"keep"};
        switch (c.target) {
        case Text: err = dec.decodeText(text); break;
        case Int: err = dec.decodeInt(number); break;
        // For a set only the error is checked; the keys gathered are dropped.
        case Set: decodeSet(dec, err); break;
        case List: err = dec.decodeStringList(list); break;
        }
        EXPECT_TRUE(err) << c.name;
        EXPECT_FALSE(err.is(ErrorKind::EndOfInput)) << c.name << ": " << err.message();
        EXPECT_EQ(text, "keep") << c.name;
        EXPECT_EQ(number, 9) << c.name;
        EXPECT_EQ(list, std::vector<std::string>{"keep"}) << c.name;
    }
}

// Unlike the other targets, a set that fails midway keeps what it reported before the fault: "x"
// from the start plus "a".
TEST(TypedStreamDecode, FailedSetKeepsTheKeysReadBeforeTheFault) {
    // Two keys announced, the second runs past the message.
    std::string data = hex(std::string(kMapDefs) + " 09 FF 84 00 02 01 61 00 05 62");
    Decoder dec(data);
    Error err;
    EXPECT_EQ(decodeSet(dec, err, {"x"}), (std::set<std::string>{"x", "a"}));
    EXPECT_TRUE(err);
}

TEST(TypedStreamEncode, RefusesMessagesOfTwoToTheThirtiethBytes) {
    // One megabyte viewed over and over: the refusal must come before anything is copied.
    std::string chunk(1 << 20, 'a');
    // 1024 views of one 1 MiB chunk give 2^30 bytes of keys while holding only one megabyte.
    std::vector<std::string_view> keys(1024, chunk);
    std::string out;
    Encoder enc(out);
    EXPECT_TRUE(enc.encodeStringSet(keys));
    EXPECT_TRUE(out.empty());
    // Nothing was defined either: the next set writes the definitions with ids 65 and 66.
    ASSERT_FALSE(enc.encodeStringSet({"ads.test"}));
    EXPECT_EQ(toHex(out), toHex(kAdsTestMap));

    // Texts and byte sequences whose message would reach 2^30 bytes: the pages are mapped but
    // never touched, since the size is checked first.
    size_t big = size_t{1} << 30;
    // A read-only anonymous mapping with no reserve gives views of 2^30 bytes without committing
    // memory, as long as no page is read.
    void* mem = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    std::string textOut;
    Encoder textEnc(textOut);
    // Even 4 bytes short of 2^30 the text is refused, and then the full 2^30 as a byte sequence.
    EXPECT_TRUE(textEnc.encodeText(std::string_view(static_cast<const char*>(mem), big - 4)));
    EXPECT_TRUE(textEnc.encodeBytes(std::string_view(static_cast<const char*>(mem), big)));
    EXPECT_TRUE(textOut.empty());
    // Reached after EXPECT failures too, since only the ASSERTs leave the test early.
    munmap(mem, big);
}

}  // namespace
}  // namespace sv::typedstream
