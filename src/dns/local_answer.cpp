// The local answer writer.
#include "dns/local_answer.h"

#include <cstring>

namespace sv::dns {
namespace {

using localnames::CompiledRecord;
using localnames::LocalMatch;
using localnames::LocalVerdict;

constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeANY = 255;
constexpr uint16_t kFlagQR = 0x8000, kFlagAA = 0x0400, kFlagTC = 0x0200, kFlagRD = 0x0100, kFlagRA = 0x0080;
constexpr size_t kMaxPointer = 0x3FFF;

// A cursor over the answer being written: a write past the end marks it full and writes
// nothing, so the caller checks once at the end.
class Writer {
public:
    Writer(uint8_t* out, size_t capacity, size_t pos = 0) : out_(out), capacity_(capacity), pos_(pos) {}
    void u16(uint16_t v) {
        if (room(2)) put16(out_ + pos_, v), pos_ += 2;
    }
    void u32(uint32_t v) {
        if (room(4)) put32(out_ + pos_, v), pos_ += 4;
    }
    void bytes(const void* p, size_t n) {
        if (room(n)) std::memcpy(out_ + pos_, p, n), pos_ += n;
    }
    // Room for `n` octets that the caller fills; null (and full) when there is none.
    uint8_t* reserve(size_t n) {
        if (!room(n)) return nullptr;
        uint8_t* p = out_ + pos_;
        pos_ += n;
        return p;
    }
    size_t pos() const { return pos_; }
    void rewind(size_t pos) { pos_ = pos, full_ = false; }
    void patch16(size_t at, uint16_t v) {
        if (!full_ && at + 2 <= pos_) put16(out_ + at, v);
    }
    bool full() const { return full_; }

private:
    bool room(size_t n) {
        if (full_ || capacity_ - pos_ < n) return !(full_ = true);
        return true;
    }
    uint8_t* out_;
    size_t capacity_;
    size_t pos_ = 0;
    bool full_ = false;
};

// Where an owner name is written from: a pointer into the answer, or the name in full.
struct Owner {
    uint16_t pointer = 0;  // 0: use `wire`
    std::string_view wire;
};

// Writes the record and returns the offset of its data.
size_t writeRecord(Writer& w, const Owner& owner, const CompiledRecord& r) {
    size_t ownerSize = owner.pointer ? 2 : owner.wire.size();
    uint8_t* p = w.reserve(ownerSize + 10);
    if (!p) return w.pos();
    if (owner.pointer) put16(p, static_cast<uint16_t>(0xC000 | owner.pointer));
    else std::memcpy(p, owner.wire.data(), ownerSize);
    p += ownerSize;
    put16(p, r.type);
    put16(p + 2, kClassIN);
    put32(p + 4, r.ttl);
    put16(p + 8, static_cast<uint16_t>(r.rdata.size()));
    size_t data = w.pos();
    w.bytes(r.rdata.data(), r.rdata.size());
    return data;
}

void writeOpt(Writer& w) {
    if (uint8_t* p = w.reserve(11)) {
        p[0] = 0;  // the root
        put16(p + 1, kTypeOPT);
        put16(p + 3, kLocalEdnsPayload);
        std::memset(p + 5, 0, 6);  // extended RCODE, version, flags, no options
    }
}

size_t writeQuestion(const MessageView& query, Writer& w, uint16_t flags) {
    if (uint8_t* p = w.reserve(kHeaderSize)) {
        put16(p, query.header.id);
        put16(p + 2, flags);
        put16(p + 4, 1);
        std::memset(p + 6, 0, 6);
    }
    // A query's question name is almost always stored whole: then its octets are copied as
    // they are; a compressed one is written out.
    const uint8_t* wire = query.wire.data();
    size_t pos = query.question.start;
    while (wire[pos] != 0 && (wire[pos] & 0xC0) == 0) pos += wire[pos] + 1u;
    if (wire[pos] == 0) {
        w.bytes(wire + query.question.start, pos + 1 - query.question.start);
    } else {
        uint8_t name[kMaxNameWire];
        w.bytes(name, copyName(query.wire, query.question.start, name));
    }
    if (uint8_t* p = w.reserve(4)) {
        put16(p, query.question.type);
        put16(p + 2, query.question.cls);
    }
    return w.pos();
}

uint16_t answerFlags(const MessageView& query, uint8_t rcode, bool authoritative) {
    return static_cast<uint16_t>(kFlagQR | (authoritative ? kFlagAA : 0) | (query.header.rd() ? kFlagRD : 0) |
                                 kFlagRA | (rcode & 0xF));
}

// Sets the counts and the response code, adds the OPT record when the query had one, and cuts
// an answer that is too long down to its question with TC set.
size_t finish(const MessageView& query, Writer& w, uint8_t* out, size_t questionEnd, uint16_t answers,
              uint8_t rcode, bool authoritative, size_t limit) {
    if (query.hasOpt) writeOpt(w);
    uint16_t flags = answerFlags(query, rcode, authoritative);
    if (w.full() || w.pos() > limit) {
        w.rewind(questionEnd);
        if (query.hasOpt) writeOpt(w);
        answers = 0;
        flags |= kFlagTC;
    }
    put16(out + 2, flags);
    put16(out + 6, answers);
    put16(out + 10, query.hasOpt ? 1 : 0);
    return w.pos();
}

// Names in the data of the types that may carry compressed names (RFC 3597, section 4):
// how many names, and how many fixed octets come before and after them.
struct NamedData {
    int names;
    size_t before, after;
};
bool namedData(uint16_t type, NamedData& out) {
    switch (type) {
        case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12:  // NS, MD, MF, CNAME, MB, MG, MR, PTR
            out = {1, 0, 0};
            return true;
        case 14:  // MINFO
            out = {2, 0, 0};
            return true;
        case 15:  // MX
            out = {1, 2, 0};
            return true;
        case 6:  // SOA
            out = {2, 0, 20};
            return true;
        default:
            return false;
    }
}

// Copies one record of another message with its names written out in full. False when the
// record's data does not have the shape its type says.
bool copyRecord(Writer& w, const MessageView& from, const RecordView& rr) {
    uint8_t name[kMaxNameWire];
    w.bytes(name, copyName(from.wire, rr.start, name));
    w.u16(rr.type);
    w.u16(rr.cls);
    w.u32(rr.ttl);
    NamedData shape{};
    if (rr.rdlength == 0 || !namedData(rr.type, shape)) {
        w.u16(rr.rdlength);
        w.bytes(from.wire.data() + rr.rdata, rr.rdlength);
        return true;
    }
    size_t lengthAt = w.pos();
    w.u16(0);
    size_t start = w.pos();
    Bytes data = from.wire.first(rr.rdata + rr.rdlength);
    if (rr.rdlength < shape.before) return false;
    w.bytes(data.data() + rr.rdata, shape.before);
    size_t pos = rr.rdata + shape.before;
    for (int i = 0; i < shape.names; ++i) {
        size_t next = checkName(data, pos);
        if (next == 0) return false;
        w.bytes(name, copyName(data, pos, name));
        pos = next;
    }
    if (data.size() - pos != shape.after) return false;
    w.bytes(data.data() + pos, shape.after);
    w.patch16(lengthAt, static_cast<uint16_t>(w.pos() - start));
    return true;
}

}  // namespace

bool asksLocalNames(const MessageView& query) {
    return query.hasQuestion && query.header.opcode() == 0 && query.question.cls == kClassIN;
}

size_t udpLimit(const MessageView& query) { return query.ednsPayload >= 512 ? query.ednsPayload : 512; }

LocalAnswer writeLocalAnswer(const MessageView& query, const localnames::LocalNames& names, const LocalMatch& match,
                             uint8_t* out, size_t capacity, size_t limit) {
    Writer w(out, capacity);
    size_t questionEnd = writeQuestion(query, w, 0);
    uint16_t answers = 0;
    uint8_t rcode = kRcodeNoError;
    LocalAnswer result;
    if (match.verdict == LocalVerdict::NxDomain) rcode = kRcodeNXDomain;
    if (match.verdict != LocalVerdict::Records) {
        result.length = finish(query, w, out, questionEnd, 0, rcode, true, limit);
        return result;
    }

    const uint16_t qtype = query.question.type;
    std::span<const CompiledRecord> records = match.records;
    Owner owner{static_cast<uint16_t>(kHeaderSize), {}};
    std::string_view visited[kMaxLocalChain];
    int chain = 0;
    for (;;) {
        const CompiledRecord* cname = nullptr;
        bool any = false;
        for (const CompiledRecord& r : records) {
            if (qtype == kTypeANY || r.type == qtype) {
                writeRecord(w, owner, r);
                ++answers;
                any = true;
            }
            if (r.type == kTypeCNAME) cname = &r;
        }
        if (any || !cname || qtype == kTypeCNAME || qtype == kTypeANY) break;

        // Follow the CNAME: too long a chain, or one that comes back to a name, fails.
        std::string_view target = cname->target;
        bool loop = chain == kMaxLocalChain;
        for (int i = 0; i < chain && !loop; ++i) loop = visited[i] == target;
        if (loop) {
            w.rewind(questionEnd);
            result.length = finish(query, w, out, questionEnd, 0, kRcodeServFail, false, limit);
            return result;
        }
        visited[chain++] = target;
        size_t targetAt = writeRecord(w, owner, *cname);
        ++answers;
        owner = targetAt <= kMaxPointer ? Owner{static_cast<uint16_t>(targetAt), {}} : Owner{0, cname->rdata};

        LocalMatch next = names.find(target);
        if (next.verdict == LocalVerdict::Records) {
            records = next.records;
            continue;
        }
        if (next.verdict == LocalVerdict::NxDomain) rcode = kRcodeNXDomain;
        if (next.verdict == LocalVerdict::None || next.verdict == LocalVerdict::Forward) {
            // The rest comes from the usual path; appendChasedAnswer completes the answer.
            put16(out + 2, answerFlags(query, kRcodeNoError, true));
            put16(out + 6, answers);
            if (w.full()) {
                result.length = finish(query, w, out, questionEnd, 0, kRcodeNoError, true, 0);
                return result;
            }
            result.kind = LocalAnswer::Kind::Chase;
            result.length = w.pos();
            result.target = target;
            return result;
        }
        break;
    }
    result.length = finish(query, w, out, questionEnd, answers, rcode, true, limit);
    return result;
}

size_t appendChasedAnswer(const MessageView& query, const MessageView& resolved, uint8_t* out, size_t length,
                          size_t capacity, size_t limit) {
    Bytes written(out, length);
    size_t questionEnd = checkName(written, kHeaderSize) + 4;
    Writer w(out, capacity, length);
    uint16_t answers = get16(out + 6);
    SectionIterator records(resolved, 1);
    RecordView rr;
    while (!w.full() && records.next(rr)) {
        size_t mark = w.pos();
        if (copyRecord(w, resolved, rr)) ++answers;
        else if (!w.full()) w.rewind(mark);
    }
    return finish(query, w, out, questionEnd, answers, static_cast<uint8_t>(resolved.header.rcode()), true, limit);
}

}  // namespace sv::dns
