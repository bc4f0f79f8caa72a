// DNS wire format: a bounds-checked reader, whole-message validation and views into a message.
//
// Nothing here allocates: a parsed message is a set of offsets into the caller's bytes, and
// names are rendered into caller-provided buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sv::dns {

using Bytes = std::span<const uint8_t>;

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxNameWire = 255;
// Longest presentation form of a name: every octet escaped as \DDD plus the dots.
inline constexpr size_t kMaxNameText = 4 * kMaxNameWire + 1;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

// Cursor over a message whose error is sticky: read freely, check ok() once at the end.
// Reads past the end yield zeros and mark the reader failed.
class WireReader {
public:
    explicit WireReader(Bytes wire, size_t pos = 0) : wire_(wire), pos_(pos), ok_(pos <= wire.size()) {}

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    void skip(size_t n);
    // Steps over a (possibly compressed) name after checking it completely.
    void skipName();

    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return ok_ ? wire_.size() - pos_ : 0; }
    Bytes wire() const { return wire_; }

private:
    bool need(size_t n);

    Bytes wire_;
    size_t pos_;
    bool ok_;
};

// Checks the name at `offset`: label lengths, total length, and compression pointers that only
// point backwards (which rules out loops). Returns the offset just past the name as it is
// stored at `offset`, or 0 when the name is malformed.
size_t checkName(Bytes wire, size_t offset);

// Presentation form ("example.com.", the root as "."), with \. \; \( \) \\ and \DDD escapes.
// `out` must hold kMaxNameText bytes; the name must have passed checkName.
std::string_view nameText(Bytes wire, size_t offset, char* out);

// Writes the name uncompressed; `out` must hold kMaxNameWire bytes. Returns the length.
size_t copyName(Bytes wire, size_t offset, uint8_t* out);

// Compares two checked names without regard to ASCII letter case.
bool namesEqual(Bytes a, size_t offA, Bytes b, size_t offB);

struct Header {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;

    bool qr() const { return flags & 0x8000; }
    uint8_t opcode() const { return (flags >> 11) & 0xF; }
    bool aa() const { return flags & 0x0400; }
    bool tc() const { return flags & 0x0200; }
    bool rd() const { return flags & 0x0100; }
    bool ra() const { return flags & 0x0080; }
    bool z() const { return flags & 0x0040; }
    bool ad() const { return flags & 0x0020; }
    bool cd() const { return flags & 0x0010; }
    uint8_t rcode() const { return flags & 0xF; }
};

// One resource record (or question, which has no TTL and data) inside a message.
struct RecordView {
    size_t start = 0;  // offset of the owner name
    uint16_t type = 0;
    uint16_t cls = 0;
    uint32_t ttl = 0;
    size_t rdata = 0;  // offset of the data
    uint16_t rdlength = 0;
    size_t end = 0;  // offset just past the record
};

enum class ParseResult { Ok, ShortHeader, Malformed };

// A validated message: every section walked, every name and data length checked.
struct MessageView {
    Bytes wire;
    Header header;
    size_t sectionStart[4] = {};  // question, answer, authority, additional
    size_t end = 0;               // just past the last record; trailing bytes are ignored
    bool hasQuestion = false;
    RecordView question;          // the first question
    bool hasAnswer = false;
    RecordView firstAnswer;
    uint16_t ednsPayload = 0;  // announced UDP payload of the first OPT record; 0 without one
    bool hasOpt = false;
    uint8_t ednsExtendedRcode = 0;  // upper eight bits of the response code, from the OPT record

    // The whole response code: the header's four bits extended by the OPT record's eight.
    uint16_t rcode() const { return static_cast<uint16_t>(ednsExtendedRcode << 4 | header.rcode()); }

    uint16_t id() const { return header.id; }
};

ParseResult parseMessage(Bytes wire, MessageView& out);

// Reads the record (or question, when `question` is set) at reader's position.
RecordView readRecord(WireReader& r, bool question);

// Fills `out` with the records of one section (0 question .. 3 additional) one by one.
class SectionIterator {
public:
    SectionIterator(const MessageView& m, int section);
    bool next(RecordView& out);

private:
    WireReader reader_;
    uint16_t left_;
    bool question_;
};

}  // namespace sv::dns
