// The typed binary stream: self-describing length-framed messages in which the settings,
// profile and domain-set files and the update index are written.
//
// An Encoder appends messages to a byte buffer (the caller writes the buffer out in one go);
// a Decoder reads messages from bytes already in memory, so no length field can make it
// reserve more than the bytes that are there.
//
// A stream is a run of messages, each an unsigned byte count and a body. A body starts with a
// signed type id: a negative id -T defines type T (a type description record follows), any
// other id announces one value of that type. Texts, integers, booleans and byte sequences
// have fixed ids; the set (map from text to empty record) and the text list are defined in
// the stream before their first value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace sv::typedstream {

// Messages must be shorter than this (2^30 bytes).
inline constexpr uint64_t kMaxMessage = 1u << 30;

class Encoder {
public:
    explicit Encoder(std::string& out) : out_(out) {}

    Error encodeText(std::string_view text);        // type 6
    Error encodeInt(int64_t value);                 // type 2
    Error encodeBool(bool value);                   // type 1
    Error encodeBytes(std::string_view bytes);      // type 5
    // Map from text to empty record; the keys in the order given.
    Error encodeStringSet(const std::vector<std::string_view>& keys);
    Error encodeStringList(const std::vector<std::string>& items);

    // The same value for sets too large to hold twice: beginStringSet writes the definitions
    // and the head for `count` keys whose entries take `entriesSize` bytes (the sum of
    // stringSetEntrySize), then the caller appends each key with appendStringSetEntry,
    // flushing `out` as it likes.
    Error beginStringSet(uint64_t count, uint64_t entriesSize);
    static uint64_t stringSetEntrySize(std::string_view key);
    static void appendStringSetEntry(std::string& out, std::string_view key);

private:
    void appendMessage(std::string_view body);

    std::string& out_;
    int64_t nextId_ = 65;
    int64_t mapId_ = 0;   // 0 until defined on this stream
    int64_t listId_ = 0;
};

class Decoder {
public:
    // `data` must outlive the decoder.
    explicit Decoder(std::string_view data) : data_(data) {}

    // Each call reads type definitions up to the next value message and decodes that value.
    // "EOF" at a message boundary, "unexpected EOF" inside a message, other texts otherwise.
    // On failure the target keeps what it had (a set target keeps what was inserted).
    Error decodeText(std::string& out);
    Error decodeInt(int64_t& out);
    Error decodeBool(bool& out);
    Error decodeBytes(std::string& out);
    // Map from text to any record type: each key is handed to `insert` as it is read.
    Error decodeStringSet(const std::function<void(std::string_view key)>& insert);
    // List of texts: `out` is replaced by exactly the decoded elements.
    Error decodeStringList(std::vector<std::string>& out);

    // What a definition in the stream described; public only so the .cpp's helpers can name it.
    struct TypeDef {
        enum class Kind : uint8_t { Unusable, Array, List, Record, Map, Custom };
        Kind kind = Kind::Unusable;
        int64_t key = 0;              // map key type
        int64_t elem = 0;             // map, list and array element type
        std::vector<int64_t> fields;  // record field types, by field number
    };

private:
    // Reads definitions up to the next value message; on success `body` is the rest of the
    // value message after its type id.
    Error nextValue(int64_t& typeId, std::string_view& body);
    Error readMessage(std::string_view& body);
    Error define(int64_t id, std::string_view description);

    std::string_view data_;
    size_t pos_ = 0;
    Error broken_;  // a framing fault: the stream can no longer be followed
    std::unordered_map<int64_t, TypeDef> types_;
};

}  // namespace sv::typedstream
