// Test helper: builds DNS messages octet by octet, including broken ones.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sv::dns::test {

// Appends to `b` in network byte order, and every method returns *this so calls chain. Nothing is
// checked, so it can produce counts that do not match the content, cut messages, or raw bytes.
class Wire {
public:
    // The six header fields in wire order: id, flags, then the question, answer, authority and
    // additional counts.
    Wire& header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
        u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
        return *this;
    }
    // "example.com" or "example.com." -> labels; "." or "" -> root.
    Wire& name(std::string_view dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string_view::npos) dot = dotted.size();
            // Empty labels from a leading, doubled or trailing dot are skipped. For example,
            // "a.bc." gives 1 'a' 2 'b' 'c' 0.
            if (dot > start) {
                b.push_back(static_cast<uint8_t>(dot - start));
                b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
            }
            start = dot + 1;
        }
        b.push_back(0);
        return *this;
    }
    // A compression pointer has its top two bits set; for example, offset 12 gives C0 0C.
    Wire& pointer(uint16_t offset) { return u16(0xC000 | offset); }
    Wire& question(std::string_view n, uint16_t type, uint16_t cls = 1) { return name(n).u16(type).u16(cls); }
    // Owner name, type, class, TTL, then `rdata` with its length.
    Wire& record(std::string_view owner, uint16_t type, uint32_t ttl, std::vector<uint8_t> rdata, uint16_t cls = 1) {
        name(owner).u16(type).u16(cls).u32(ttl).u16(static_cast<uint16_t>(rdata.size()));
        b.insert(b.end(), rdata.begin(), rdata.end());
        return *this;
    }
    // The OPT pseudo-record: root owner and type 41. The class field carries the UDP size, and the
    // DO flag is the top bit of the TTL field.
    Wire& opt(uint16_t udp, bool dnssecOk = false, std::vector<uint8_t> options = {}) {
        return record(".", 41, dnssecOk ? 0x8000 : 0, std::move(options), udp);
    }
    Wire& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Wire& u16(uint16_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // The high 16 bits go first, then the low 16 bits.
    Wire& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    Wire& raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    // Drops the last n bytes to make a truncated message; n must not exceed the current size.
    Wire& cut(size_t n) {
        b.resize(b.size() - n);
        return *this;
    }
    std::vector<uint8_t> b;
};

// RDATA of a name, uncompressed.
inline std::vector<uint8_t> nameData(std::string_view dotted) { return Wire().name(dotted).b; }

}  // namespace sv::dns::test
