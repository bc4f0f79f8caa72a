// DNS wire format: bounds-checked reading and validation of whole messages.
#include "dns/wire.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace sv::dns {

// Comparing against the bytes left, rather than computing pos_ + n, cannot overflow even for a
// huge length read from the wire. Once ok_ is false it stays false, so every later read returns
// zeros.
bool WireReader::need(size_t n) {
    if (!ok_ || wire_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t WireReader::u8() {
    if (!need(1)) return 0;
    return wire_[pos_++];
}

uint16_t WireReader::u16() {
    if (!need(2)) return 0;
    uint16_t v = get16(wire_.data() + pos_);
    pos_ += 2;
    return v;
}

uint32_t WireReader::u32() {
    if (!need(4)) return 0;
    uint32_t v = get32(wire_.data() + pos_);
    pos_ += 4;
    return v;
}

// When the skip runs past the end, pos_ stays where it was and only ok_ drops.
void WireReader::skip(size_t n) {
    if (need(n)) pos_ += n;
}

void WireReader::skipName() {
    if (!ok_) return;
    // A well-formed name always ends at pos + 1 or later, so a return of 0 can only mean a
    // malformed name.
    size_t end = checkName(wire_, pos_);
    if (end == 0) ok_ = false;
    else pos_ = end;
}

// storedEnd is the offset just past the first pointer, because the stored name ends there.
// Example: a name at 20 holding "3www" and then a pointer C0 0C at 24 jumps to 12, which is below
// min(24, 20), and the function returns 26.
size_t checkName(Bytes wire, size_t offset) {
    size_t pos = offset;
    size_t storedEnd = 0;  // set at the first pointer
    size_t total = 1;      // the root label
    size_t limit = pos;    // a pointer must point before the pointer itself
    for (;;) {
        if (pos >= wire.size()) return 0;
        uint8_t len = wire[pos];
        if (len == 0) return storedEnd ? storedEnd : pos + 1;
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= wire.size()) return 0;
            size_t target = static_cast<size_t>(len & 0x3F) << 8 | wire[pos + 1];
            if (!storedEnd) storedEnd = pos + 2;
            // Each jump must land before both the current pointer and the previous target, which
            // starts as the name's own offset. Offsets therefore strictly decrease, so the walk
            // always ends.
            if (target >= std::min(pos, limit)) return 0;
            limit = target;
            pos = target;
            continue;
        }
        if (len & 0xC0) return 0;  // reserved label types
        // total keeps counting labels that are reached through pointers, so the expanded name, not
        // just its stored part, stays within kMaxNameWire.
        total += len + 1;
        if (total > kMaxNameWire) return 0;
        // The check is written as a subtraction so it cannot overflow; pos is known to be below
        // wire.size() here.
        if (wire.size() - pos - 1 < len) return 0;
        pos += len + 1;
    }
}

namespace {

// Calls fn(label bytes, length) for every label of a checked name, root excluded.
template <class F>
void forEachLabel(Bytes wire, size_t pos, F&& fn) {
    // There are no bounds checks here, because the name must already have passed checkName.
    for (;;) {
        uint8_t len = wire[pos];
        if (len == 0) return;
        if ((len & 0xC0) == 0xC0) {
            pos = static_cast<size_t>(len & 0x3F) << 8 | wire[pos + 1];
            continue;
        }
        fn(wire.data() + pos + 1, len);
        pos += len + 1;
    }
}

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// The octets a name's text shows as they are; every other one is escaped.
constexpr std::array<bool, 256> kPlainText = [] {
    std::array<bool, 256> plain{};
    // Space, control octets and octets of 0x7F and above stay false, so they are written as \DDD.
    for (int c = 0x21; c < 0x7F; ++c) plain[c] = c != '.' && c != ';' && c != '(' && c != ')' && c != '\\';
    return plain;
}();

}  // namespace

std::string_view nameText(Bytes wire, size_t offset, char* out) {
    char* p = out;
    forEachLabel(wire, offset, [&](const uint8_t* label, uint8_t len) {
        for (uint8_t i = 0; i < len; ++i) {
            uint8_t c = label[i];
            if (kPlainText[c]) {
                *p++ = static_cast<char>(c);
            } else if (c > 0x20 && c < 0x7F) {
                *p++ = '\\';
                *p++ = static_cast<char>(c);
            } else {
                *p++ = '\\';
                *p++ = static_cast<char>('0' + c / 100);
                *p++ = static_cast<char>('0' + c / 10 % 10);
                *p++ = static_cast<char>('0' + c % 10);
            }
        }
        *p++ = '.';
    });
    // The root name has no labels, so nothing was written; it is shown as ".".
    if (p == out) *p++ = '.';
    return {out, static_cast<size_t>(p - out)};
}

// The output is length-prefixed labels with every pointer followed, plus the terminating zero
// octet.
size_t copyName(Bytes wire, size_t offset, uint8_t* out) {
    size_t n = 0;
    forEachLabel(wire, offset, [&](const uint8_t* label, uint8_t len) {
        out[n++] = len;
        std::memcpy(out + n, label, len);
        n += len;
    });
    out[n++] = 0;
    return n;
}

bool namesEqual(Bytes a, size_t offA, Bytes b, size_t offB) {
    uint8_t bufA[kMaxNameWire], bufB[kMaxNameWire];
    size_t na = copyName(a, offA, bufA);
    size_t nb = copyName(b, offB, bufB);
    if (na != nb) return false;
    // Length octets are at most 63, so folding letters never changes them. Only label bytes are
    // compared without regard to case.
    for (size_t i = 0; i < na; ++i)
        if (lower(bufA[i]) != lower(bufB[i])) return false;
    return true;
}

namespace {

// Names inside the data of the classic types, which a decoder must be able to read.
// Empty data is accepted for every type, as dynamic updates use it.
bool checkRdata(Bytes wire, const RecordView& rr) {
    if (rr.rdlength == 0) return true;
    // The reader ends at the record's last byte so a name cannot run into the next record.
    // Pointers can still reach earlier parts of the message.
    WireReader r(wire.first(rr.rdata + rr.rdlength), rr.rdata);
    switch (rr.type) {
        case 1:  // A
            return rr.rdlength == 4;
        case 28:  // AAAA
            return rr.rdlength == 16;
        case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 39:  // one name
            r.skipName();
            break;
        case 14: case 17:  // MINFO, RP: two names
            r.skipName();
            r.skipName();
            break;
        case 15: case 18: case 21: case 36:  // MX, AFSDB, RT, KX: preference and a name
            r.u16();
            r.skipName();
            break;
        case 6:  // SOA
            r.skipName();
            r.skipName();
            // SOA ends in five 32-bit numbers, which is 20 bytes.
            r.skip(20);
            break;
        case 33:  // SRV
            // SRV starts with priority, weight and port, which is 6 bytes.
            r.skip(6);
            r.skipName();
            break;
        case kTypeOPT:  // options: code, length, data
            while (r.ok() && r.remaining() > 0) {
                r.u16();
                // If an option's length runs past the data, skip fails and the loop stops.
                r.skip(r.u16());
            }
            break;
        default:
            return true;
    }
    // The data must be used up exactly. For example, an MX record with rdlength 10 whose name ends
    // 2 bytes early is rejected.
    return r.ok() && r.pos() == rr.rdata + rr.rdlength;
}

}  // namespace

RecordView readRecord(WireReader& r, bool question) {
    RecordView rr;
    rr.start = r.pos();
    r.skipName();
    rr.type = r.u16();
    rr.cls = r.u16();
    if (!question) {
        rr.ttl = r.u32();
        rr.rdlength = r.u16();
        rr.rdata = r.pos();
        // If rdlength runs past the message, the reader fails and parseMessage reports Malformed.
        r.skip(rr.rdlength);
    }
    rr.end = r.pos();
    return rr;
}

ParseResult parseMessage(Bytes wire, MessageView& m) {
    // The view is reset first. On Malformed it may still hold the fields filled before the bad
    // record.
    m = MessageView{};
    m.wire = wire;
    if (wire.size() < kHeaderSize) return ParseResult::ShortHeader;
    WireReader r(wire);
    m.header.id = r.u16();
    m.header.flags = r.u16();
    m.header.qdcount = r.u16();
    m.header.ancount = r.u16();
    m.header.nscount = r.u16();
    m.header.arcount = r.u16();
    const uint16_t counts[4] = {m.header.qdcount, m.header.ancount, m.header.nscount, m.header.arcount};
    for (int section = 0; section < 4; ++section) {
        m.sectionStart[section] = r.pos();
        for (uint16_t i = 0; i < counts[section]; ++i) {
            RecordView rr = readRecord(r, section == 0);
            if (!r.ok()) return ParseResult::Malformed;
            // Question entries have no data, so only the other three sections are checked.
            if (section != 0 && !checkRdata(wire, rr)) return ParseResult::Malformed;
            if (section == 0 && i == 0) {
                m.hasQuestion = true;
                m.question = rr;
            } else if (section == 1 && i == 0) {
                m.hasAnswer = true;
                m.firstAnswer = rr;
            } else if (section == 3 && rr.type == kTypeOPT && !m.hasOpt) {
                m.hasOpt = true;
                m.ednsPayload = rr.cls;
                m.ednsExtendedRcode = static_cast<uint8_t>(rr.ttl >> 24);
            }
        }
    }
    m.end = r.pos();
    return ParseResult::Ok;
}

SectionIterator::SectionIterator(const MessageView& m, int section)
    : reader_(m.wire.first(m.end), m.sectionStart[section]), question_(section == 0) {
    const uint16_t counts[4] = {m.header.qdcount, m.header.ancount, m.header.nscount, m.header.arcount};
    left_ = counts[section];
}

bool SectionIterator::next(RecordView& out) {
    if (left_ == 0 || !reader_.ok()) return false;
    --left_;
    out = readRecord(reader_, question_);
    // This returns false once the section's count is used up or a record could not be read.
    return reader_.ok();
}

}  // namespace sv::dns
