// Encoder and decoder of the typed binary stream.
//
// The decoder reads every message body through a bounds-checked cursor whose first fault
// sticks, so loops stop as soon as the input runs out and no count or length taken from the
// input decides how much memory is reserved.
#include "typedstream/typedstream.h"

#include <algorithm>
#include <limits>

#include "core/log.h"

namespace sv::typedstream {

namespace {

// Predefined type ids.
constexpr int64_t kBoolId = 1;
// Value messages carry these ids zigzag-coded, so kTextId goes out as the byte 0x0C and kBoolId as
// 0x02.
constexpr int64_t kIntId = 2;
constexpr int64_t kUintId = 3;
constexpr int64_t kFloatId = 4;
constexpr int64_t kBytesId = 5;
constexpr int64_t kTextId = 6;
constexpr int64_t kComplexId = 7;
constexpr int64_t kInterfaceId = 8;

// Ids below this are reserved for predefined types and may not be defined in a stream.
constexpr int64_t kFirstDefinableId = 64;

// Records inside map elements may nest other records; deeper than this is refused so hostile
// input cannot exhaust the stack.
constexpr int kMaxDepth = 64;

using Kind = Decoder::TypeDef::Kind;

// ---- writing ----------------------------------------------------------------------------

size_t uintSize(uint64_t v) {
    // Values below 0x80 are their own single byte; larger ones take a count byte plus their
    // big-endian bytes without leading zeros. For example 0x80 takes 2 bytes and 300 (0x012C)
    // takes 3.
    if (v < 0x80) return 1;
    size_t n = 1;
    while (v != 0) {
        v >>= 8;
        ++n;
    }
    return n;
}

// Fills buf from its end so the bytes come out big-endian, then puts the negated count before
// them: 300 becomes FE 01 2C, since 256 minus 2 is 0xFE. Nine bytes hold eight value bytes and the
// count.
void appendUint(std::string& out, uint64_t v) {
    if (v < 0x80) {
        out.push_back(static_cast<char>(v));
        return;
    }
    char buf[9];
    int n = 0;
    while (v != 0) {
        buf[8 - n] = static_cast<char>(v & 0xFF);
        v >>= 8;
        ++n;
    }
    buf[8 - n] = static_cast<char>(static_cast<uint8_t>(-n));
    out.append(buf + 8 - n, static_cast<size_t>(n) + 1);
}

// Zigzag: v >= 0 maps to 2v and negative v to 2(~v)+1, so 0, -1, 1, -2 become 0, 1, 2, 3 and small
// magnitudes of either sign fit in one byte.
uint64_t zigzag(int64_t v) {
    return v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}

size_t intSize(int64_t v) { return uintSize(zigzag(v)); }
void appendInt(std::string& out, int64_t v) { appendUint(out, zigzag(v)); }

Error tooLong(uint64_t size) {
    return Error(format("typed stream: message of %d bytes is too long", size));
}

// ---- reading ----------------------------------------------------------------------------

// Bounds-checked reader over one message body. After the first fault every read yields zero
// or an empty view, and atEnd() is true, so callers check ok() once where it matters.
class Cursor {
public:
    explicit Cursor(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

    bool ok() const { return fault_ == nullptr; }
    const char* fault() const { return fault_; }
    bool atEnd() const { return p_ == end_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    std::string_view rest() const { return {p_, left()}; }

    // Mirror of appendUint: a first byte of 0x80 or more announces 256 minus it following bytes;
    // first bytes 0x80 to 0xF7 would announce more than eight and fault.
    uint64_t readUint() {
        if (p_ == end_) return fail("value runs past the end of its message");
        auto b = static_cast<uint8_t>(*p_++);
        if (b < 0x80) return b;
        unsigned n = 256u - b;
        if (n > 8) return fail("unsigned integer announced longer than eight bytes");
        if (left() < n) return fail("value runs past the end of its message");
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(*p_++);
        return v;
    }

    int64_t readInt() {
        uint64_t u = readUint();
        // Undoes zigzag: odd 3 gives ~1, which is -2; even 4 gives 2.
        return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    }

    std::string_view readBytes() {
        uint64_t n = readUint();
        // The length is compared with what is left before slicing, so an announced length past the
        // body faults instead of reading beyond it. The view points into the decoder's input;
        // callers copy it into their own strings.
        if (n > left()) {
            fail("text or byte sequence runs past the end of its message");
            return {};
        }
        std::string_view v(p_, static_cast<size_t>(n));
        p_ += n;
        return v;
    }

    // Consumes a single 0 byte when it is next: the end of a record without fields.
    bool takeZero() {
        // Used by skipRecord, for which a record with no fields is exactly this one byte.
        if (p_ != end_ && *p_ == 0) {
            ++p_;
            return true;
        }
        return false;
    }

    uint64_t fail(const char* why) {
        // Only the first reason is kept; moving to the end makes every later read hit the end
        // check and return zero.
        if (fault_ == nullptr) fault_ = why;
        p_ = end_;
        return 0;
    }

private:
    const char* p_;
    const char* end_;
    const char* fault_ = nullptr;
};

Error faultError(const Cursor& c) { return Error(std::string("typed stream: ") + c.fault()); }

// Walks the fields of a record up to its terminating 0 delta, calling onField(number) for
// each; a field number above maxField is refused.
template <class F>
void walkRecord(Cursor& c, int64_t maxField, F&& onField) {
    // Field numbers are delta-coded from -1: field 0 comes as delta 1, and fields 1 then 2 as 2
    // then 1. A zero delta ends the record, as does a fault.
    int64_t prev = -1;
    for (;;) {
        uint64_t delta = c.readUint();
        if (!c.ok() || delta == 0) return;
        // Bounds the next field: with maxField 2 and prev 0, deltas up to 2 pass. With maxField -1
        // the bound is 0, so any nonzero delta faults and only an empty record is accepted.
        if (delta > static_cast<uint64_t>(maxField - prev)) {
            c.fail("unknown field number in record");
            return;
        }
        prev += static_cast<int64_t>(delta);
        onField(prev);
        if (!c.ok()) return;
    }
}

// The common part of every description: the type's name and id, both only informative.
void readCommonPart(Cursor& c) {
    // Field 0 is the name as bytes, field 1 the id; both are read past and dropped.
    walkRecord(c, 1, [&](int64_t field) {
        if (field == 0) c.readBytes();
        else c.readInt();
    });
}

Decoder::TypeDef readTypeDescription(Cursor& c) {
    Decoder::TypeDef def;
    int descriptions = 0;
    // The outer record holds one field per kind, 0 to 6; each field's value is that kind's own
    // record, walked with its own field limit.
    walkRecord(c, 6, [&](int64_t which) {
        ++descriptions;
        switch (which) {
        case 0:  // array: common, element, length
            def.kind = Kind::Array;
            walkRecord(c, 2, [&](int64_t f) {
                if (f == 0) readCommonPart(c);
                else if (f == 1) def.elem = c.readInt();
                else c.readInt();
            });
            break;
        case 1:  // list: common, element
            def.kind = Kind::List;
            walkRecord(c, 1, [&](int64_t f) {
                if (f == 0) readCommonPart(c);
                else def.elem = c.readInt();
            });
            break;
        case 2:  // record: common, field descriptors
            def.kind = Kind::Record;
            walkRecord(c, 1, [&](int64_t f) {
                if (f == 0) {
                    readCommonPart(c);
                    return;
                }
                // The field descriptors come as a count and then that many records of name and
                // type id; a descriptor without a type id records 0. Each takes at least its
                // closing zero byte, so a huge count runs out of input and faults rather than
                // looping on.
                uint64_t count = c.readUint();
                for (uint64_t i = 0; i < count && c.ok(); ++i) {
                    int64_t type = 0;
                    walkRecord(c, 1, [&](int64_t ff) {
                        if (ff == 0) c.readBytes();
                        else type = c.readInt();
                    });
                    def.fields.push_back(type);
                }
            });
            break;
        case 3:  // map: common, key, element
            def.kind = Kind::Map;
            walkRecord(c, 2, [&](int64_t f) {
                if (f == 0) readCommonPart(c);
                else if (f == 1) def.key = c.readInt();
                else def.elem = c.readInt();
            });
            break;
        // Kinds 4 to 6 end here; their values are later skipped as one byte sequence.
        default:  // types with their own encoding: only the common part
            def.kind = Kind::Custom;
            walkRecord(c, 0, [&](int64_t) { readCommonPart(c); });
            break;
        }
    });
    // Exactly one description is written; anything else fits no target.
    if (descriptions != 1) def = Decoder::TypeDef{};
    return def;
}

using TypeTable = std::unordered_map<int64_t, Decoder::TypeDef>;

void skipValue(Cursor& c, const TypeTable& types, int64_t type, int depth);

// Reads a record value field by field, ignoring what the fields hold.
void skipRecord(Cursor& c, const TypeTable& types, const Decoder::TypeDef& def, int depth) {
    // A record type without fields only accepts its single 0 byte: past takeZero, walkRecord with
    // limit -1 faults on any other delta or on the end of input.
    if (def.fields.empty()) {
        if (!c.takeZero()) walkRecord(c, -1, [](int64_t) {});
        return;
    }
    if (depth > kMaxDepth) {
        c.fail("records nested too deeply");
        return;
    }
    // The limit is the last index of fields, so def.fields[field] stays in range; field is at
    // least 0 because deltas start from -1.
    walkRecord(c, static_cast<int64_t>(def.fields.size()) - 1, [&](int64_t field) {
        skipValue(c, types, def.fields[static_cast<size_t>(field)], depth + 1);
    });
}

void skipValue(Cursor& c, const TypeTable& types, int64_t type, int depth) {
    // The depth rises at each nested element and record, so a deeply nested type from the stream
    // faults after kMaxDepth levels instead of growing the stack further.
    if (depth > kMaxDepth) {
        c.fail("values nested too deeply");
        return;
    }
    switch (type) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
        // Each of these is one unsigned integer in the stream, floats included; a complex is two.
        c.readUint();
        return;
    case kComplexId:
        c.readUint();
        c.readUint();
        return;
    case kBytesId:
    case kTextId:
        c.readBytes();
        return;
    case kInterfaceId:
        c.fail("dynamically typed values are not supported");
        return;
    default:
        break;
    }
    auto it = types.find(type);
    if (it == types.end()) {
        c.fail("value of a type that the stream does not define");
        return;
    }
    const Decoder::TypeDef& def = it->second;
    switch (def.kind) {
    case Kind::Array:
    case Kind::List: {
        // Each element reads at least one byte or faults, so a huge count exhausts the body and
        // the c.ok() test ends the loop.
        uint64_t n = c.readUint();
        for (uint64_t i = 0; i < n && c.ok(); ++i) skipValue(c, types, def.elem, depth + 1);
        return;
    }
    case Kind::Map: {
        uint64_t n = c.readUint();
        for (uint64_t i = 0; i < n && c.ok(); ++i) {
            skipValue(c, types, def.key, depth + 1);
            skipValue(c, types, def.elem, depth + 1);
        }
        return;
    }
    case Kind::Record:
        skipRecord(c, types, def, depth + 1);
        return;
    case Kind::Custom:
        // A custom value is skipped as a length and that many bytes.
        c.readBytes();
        return;
    case Kind::Unusable:
        break;
    }
    c.fail("value of an unusable type");
}

Error mismatch(int64_t id, const char* want) {
    return Error(format("typed stream: value of type %d cannot be read as %s", id, want));
}

// The value message body after its type id starts with a 0 delta.
Error startValue(Cursor& c) {
    // A value message is the type id, this 0 delta, then the value: encodeBool(true) writes 03 02
    // 00 01, that is the length 3, kBoolId zigzag-coded, the delta and the value.
    uint64_t delta = c.readUint();
    if (!c.ok()) return faultError(c);
    if (delta != 0) return Error(format("typed stream: value message starts with field delta %d", delta));
    return {};
}

}  // namespace

// ---- Encoder ----------------------------------------------------------------------------

void Encoder::appendMessage(std::string_view body) {
    // Every message is a length prefix in appendUint's form followed by its body.
    appendUint(out_, body.size());
    out_.append(body);
}

Error Encoder::encodeText(std::string_view text) {
    // The 2 is one byte of type id (6 zigzag-codes to 0x0C) plus the 0 delta. An 11-byte text
    // gives size 14 and is written 0E 0C 00 0B followed by the text. The check comes first, so an
    // over-long text writes nothing.
    uint64_t size = 2 + uintSize(text.size()) + text.size();
    if (size >= kMaxMessage) return tooLong(size);
    appendUint(out_, size);
    appendInt(out_, kTextId);
    out_.push_back(0);
    appendUint(out_, text.size());
    out_.append(text);
    return {};
}

Error Encoder::encodeBytes(std::string_view bytes) {
    uint64_t size = 2 + uintSize(bytes.size()) + bytes.size();
    if (size >= kMaxMessage) return tooLong(size);
    appendUint(out_, size);
    appendInt(out_, kBytesId);
    out_.push_back(0);
    appendUint(out_, bytes.size());
    out_.append(bytes);
    return {};
}

Error Encoder::encodeInt(int64_t value) {
    // No size check: the body is at most eleven bytes. encodeInt(1) writes 03 04 00 02.
    appendUint(out_, 2 + intSize(value));
    appendInt(out_, kIntId);
    out_.push_back(0);
    appendInt(out_, value);
    return {};
}

Error Encoder::encodeBool(bool value) {
    appendUint(out_, 3);
    appendInt(out_, kBoolId);
    out_.push_back(0);
    out_.push_back(value ? 1 : 0);
    return {};
}

// An entry's size as appendStringSetEntry writes it: the length prefix, the key and one 0 byte.
uint64_t Encoder::stringSetEntrySize(std::string_view key) { return uintSize(key.size()) + key.size() + 1; }

void Encoder::appendStringSetEntry(std::string& out, std::string_view key) {
    appendUint(out, key.size());
    out.append(key);
    out.push_back(0);  // the empty record
}

Error Encoder::encodeStringSet(const std::vector<std::string_view>& keys) {
    uint64_t entries = 0;
    for (std::string_view k : keys) entries += stringSetEntrySize(k);
    // beginStringSet writes a prefix promising exactly these entries, so both loops must walk the
    // same keys.
    if (Error e = beginStringSet(keys.size(), entries)) return e;
    for (std::string_view k : keys) appendStringSetEntry(out_, k);
    return {};
}

Error Encoder::beginStringSet(uint64_t count, uint64_t entriesSize) {
    // The whole size first: an over-long value writes nothing, not even its definitions.
    int64_t mapId = mapId_ != 0 ? mapId_ : nextId_ + 1;
    uint64_t size = intSize(mapId) + 1 + uintSize(count) + entriesSize;
    if (size >= kMaxMessage) return tooLong(size);

    if (mapId_ == 0) {
        // The map is defined first although it names the record defined after it; define does not
        // look up element types, and decodeStringSet resolves them only when a value arrives.
        int64_t recordId = nextId_++;
        mapId_ = nextId_++;
        std::string def;
        appendInt(def, -mapId_);
        def += '\x04';  // type description field 3: map
        def += '\x01';  // common part
        // Delta 2 skips the name: only field 1, the id, is written.
        def += '\x02';  // its id
        appendInt(def, mapId_);
        def += '\0';
        def += '\x01';  // key type
        appendInt(def, kTextId);
        def += '\x01';  // element type
        appendInt(def, recordId);
        // Two zeros close the map description and the type description.
        def.append(2, '\0');
        appendMessage(def);

        def.clear();
        appendInt(def, -recordId);
        def += '\x03';  // type description field 2: record
        def += '\x01';  // common part
        def += '\x02';  // its id
        appendInt(def, recordId);
        def.append(3, '\0');  // end of common part, record description, type description
        appendMessage(def);
    }

    // After this the caller appends exactly count entries of entriesSize bytes in all, since the
    // prefix already promises them.
    appendUint(out_, size);
    appendInt(out_, mapId_);
    out_.push_back(0);
    appendUint(out_, count);
    return {};
}

Error Encoder::encodeStringList(const std::vector<std::string>& items) {
    // When no list has been written yet the id to be assigned is nextId_, used for the size check
    // before any definition is written.
    int64_t listId = listId_ != 0 ? listId_ : nextId_;
    uint64_t size = intSize(listId) + 1 + uintSize(items.size());
    for (const std::string& s : items) size += uintSize(s.size()) + s.size();
    if (size >= kMaxMessage) return tooLong(size);

    if (listId_ == 0) {
        listId_ = nextId_++;
        std::string def;
        appendInt(def, -listId_);
        def += '\x02';  // type description field 1: list
        def += '\x01';  // common part
        def += '\x02';  // its id
        appendInt(def, listId_);
        def += '\0';
        def += '\x01';  // element type
        appendInt(def, kTextId);
        def.append(2, '\0');
        appendMessage(def);
    }

    // The full size is known, so one reservation covers the message.
    out_.reserve(out_.size() + uintSize(size) + size);
    appendUint(out_, size);
    appendInt(out_, listId_);
    out_.push_back(0);
    appendUint(out_, items.size());
    for (const std::string& s : items) {
        appendUint(out_, s.size());
        out_.append(s);
    }
    return {};
}

// ---- Decoder ----------------------------------------------------------------------------

Error Decoder::readMessage(std::string_view& body) {
    // A broken framing is sticky: every later call returns the same error. A clean end at a
    // message boundary returns eof each time without breaking the stream.
    if (broken_) return broken_;
    if (pos_ >= data_.size()) return Error::eof();

    auto breakStream = [&](Error e) {
        broken_ = std::move(e);
        pos_ = data_.size();
        return broken_;
    };
    size_t left = data_.size() - pos_;
    auto first = static_cast<uint8_t>(data_[pos_]);
    uint64_t count = first;
    size_t header = 1;
    // The length prefix has appendUint's form: FE 01 2C announces 300 bytes behind a 3-byte
    // header.
    if (first >= 0x80) {
        unsigned n = 256u - first;
        if (n > 8) return breakStream(Error("typed stream: message length announced longer than eight bytes"));
        if (left < 1 + n) return breakStream(Error::unexpectedEOF());
        count = 0;
        for (unsigned i = 1; i <= n; ++i) count = (count << 8) | static_cast<uint8_t>(data_[pos_ + i]);
        header = 1 + n;
    }
    // The limit is checked before the bounds; left is at least header here, so left - header
    // cannot wrap.
    if (count >= kMaxMessage) return breakStream(tooLong(count));
    if (count > left - header) return breakStream(Error::unexpectedEOF());
    body = data_.substr(pos_ + header, static_cast<size_t>(count));
    pos_ += header + static_cast<size_t>(count);
    return {};
}

Error Decoder::define(int64_t id, std::string_view description) {
    // The id arrives negated; the smallest int64 has no positive counterpart.
    if (id == std::numeric_limits<int64_t>::min()) return Error("typed stream: type id out of range");
    int64_t type = -id;
    // Ids below 64 stay with the predefined types, so a stream cannot redefine kTextId and the
    // like; each id may be defined once.
    if (type < kFirstDefinableId)
        return Error(format("typed stream: type id %d cannot be defined in a stream", type));
    if (types_.contains(type)) return Error(format("typed stream: type %d is defined twice", type));
    Cursor c(description);
    TypeDef def = readTypeDescription(c);
    if (!c.ok()) return faultError(c);
    // The description must fill its message exactly.
    if (!c.atEnd()) return Error(format("typed stream: extra bytes after the definition of type %d", type));
    types_.emplace(type, std::move(def));
    return {};
}

Error Decoder::nextValue(int64_t& typeId, std::string_view& body) {
    // Definition messages, with negative ids, are taken in until a value message with id 0 or more
    // arrives; its body is returned from just after the id, starting with the 0 delta.
    bool sawDefinition = false;
    for (;;) {
        std::string_view message;
        if (Error e = readMessage(message)) {
            // Definitions promise a value; a stream that ends after them was cut short.
            if (sawDefinition && e.is(ErrorKind::EndOfInput)) return Error::unexpectedEOF();
            return e;
        }
        if (message.empty()) return Error("typed stream: empty message");
        Cursor c(message);
        int64_t id = c.readInt();
        if (!c.ok()) return faultError(c);
        if (id >= 0) {
            typeId = id;
            body = c.rest();
            return {};
        }
        if (Error e = define(id, c.rest())) return e;
        sawDefinition = true;
    }
}

namespace {

// Shared shape of the four single-value targets.
template <class Read>
Error decodeFixed(Error err, int64_t id, int64_t want, const char* what, std::string_view body, Read&& read) {
    // An error from nextValue wins. The message is consumed even on a type mismatch, so the next
    // decode reads the value after it.
    if (err) return err;
    if (id != want) return mismatch(id, what);
    Cursor c(body);
    if (Error e = startValue(c)) return e;
    read(c);
    if (!c.ok()) return faultError(c);
    return {};
}

}  // namespace

Error Decoder::decodeText(std::string& out) {
    int64_t id = 0;
    std::string_view body;
    Error e = nextValue(id, body);
    std::string_view v;
    e = decodeFixed(std::move(e), id, kTextId, "a text", body, [&](Cursor& c) { v = c.readBytes(); });
    // out changes only on success, and gets its own copy of the bytes the view pointed to in the
    // input.
    if (!e) out.assign(v);
    return e;
}

Error Decoder::decodeBytes(std::string& out) {
    int64_t id = 0;
    std::string_view body;
    Error e = nextValue(id, body);
    std::string_view v;
    e = decodeFixed(std::move(e), id, kBytesId, "a byte sequence", body, [&](Cursor& c) { v = c.readBytes(); });
    if (!e) out.assign(v);
    return e;
}

Error Decoder::decodeInt(int64_t& out) {
    int64_t id = 0;
    std::string_view body;
    Error e = nextValue(id, body);
    int64_t v = 0;
    e = decodeFixed(std::move(e), id, kIntId, "a signed integer", body, [&](Cursor& c) { v = c.readInt(); });
    if (!e) out = v;
    return e;
}

Error Decoder::decodeBool(bool& out) {
    int64_t id = 0;
    std::string_view body;
    Error e = nextValue(id, body);
    bool v = false;
    e = decodeFixed(std::move(e), id, kBoolId, "a boolean", body, [&](Cursor& c) { v = c.readUint() != 0; });
    if (!e) out = v;
    return e;
}

Error Decoder::decodeStringSet(const std::function<void(std::string_view key)>& insert) {
    int64_t id = 0;
    std::string_view body;
    if (Error e = nextValue(id, body)) return e;

    auto map = types_.find(id);
    // The value's type must be a stream-defined map with text keys whose element type is a record;
    // any record shape is accepted and its values skipped.
    if (map == types_.end() || map->second.kind != Kind::Map || map->second.key != kTextId)
        return mismatch(id, "a set of texts");
    auto element = types_.find(map->second.elem);
    if (element == types_.end() || element->second.kind != Kind::Record)
        return mismatch(id, "a set of texts");
    const TypeDef& record = element->second;

    Cursor c(body);
    if (Error e = startValue(c)) return e;
    uint64_t count = c.readUint();
    for (uint64_t i = 0; i < count && c.ok(); ++i) {
        std::string_view key = c.readBytes();
        // Depth starts at 1 for the map element. Keys passed to insert before a later fault stay
        // with the caller when the error is returned.
        skipRecord(c, types_, record, 1);
        if (!c.ok()) break;
        insert(key);
    }
    if (!c.ok()) return faultError(c);
    return {};
}

Error Decoder::decodeStringList(std::vector<std::string>& out) {
    int64_t id = 0;
    std::string_view body;
    if (Error e = nextValue(id, body)) return e;

    auto list = types_.find(id);
    if (list == types_.end() || list->second.kind != Kind::List || list->second.elem != kTextId)
        return mismatch(id, "a list of texts");

    Cursor c(body);
    if (Error e = startValue(c)) return e;
    uint64_t count = c.readUint();
    std::vector<std::string> items;
    // Every element takes at least one byte, so the bytes left bound the reservation.
    items.reserve(static_cast<size_t>(std::min<uint64_t>(count, c.left())));
    for (uint64_t i = 0; i < count && c.ok(); ++i) {
        std::string_view s = c.readBytes();
        if (!c.ok()) break;
        items.emplace_back(s);
    }
    if (!c.ok()) return faultError(c);
    // out changes only when every element was read.
    out.swap(items);
    return {};
}

}  // namespace sv::typedstream
