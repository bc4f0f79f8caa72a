// Local names' domain names: checking, canonical text, wire form, hashing and reverse names.
#include "localnames/dns_name.h"

#include <arpa/inet.h>

#include <cstring>

namespace sv::localnames {
namespace {

// ASCII only: adding 32 maps 'A'..'Z' onto 'a'..'z', and every other byte, including those of 0x80
// and above, is returned unchanged.
constexpr char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII lower case by table: one load per octet on the query path.
struct LowerTable {
    unsigned char map[256];
    constexpr LowerTable() : map() {
        for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(lowerChar(static_cast<char>(i)));
    }
};
constexpr LowerTable kLower;

// The cast to unsigned char makes bytes of 0x80 and above index 128..255 instead of going
// negative.
inline unsigned char lower(char c) { return kLower.map[static_cast<unsigned char>(c)]; }

// Expects a byte that is already lowered, so an upper-case letter is rejected here; canonicalName
// lowers before it asks.
bool labelOctet(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// FNV-1a, fed from the end of the name towards its start.
constexpr size_t kOffset = 14695981039346656037ull;
constexpr size_t kPrime = 1099511628211ull;

// Lowering before the xor makes "A" and "a" hash alike; NameSuffixes repeats this same step
// inline, so its suffix hashes equal hashNameTail of the same text.
inline size_t feed(size_t h, char c) { return (h ^ lower(c)) * kPrime; }

// Returns false so a check can be written as ok = fail(...).
bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// "NAS.home.arpa." becomes "nas.home.arpa". The loop finishes the label in hand after a fault and
// stops before the next one, and the length check only runs once the syntax is good.
std::optional<std::string> canonicalName(std::string_view text, bool allowWildcard, std::string* why) {
    if (why) why->clear();
    if (text == ".") text = {};
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    // The wire count is 1 + (3+1) + (4+1) + (4+1) = 15 for "nas.home.arpa". Each label adds its
    // length octet and its bytes.
    size_t wire = 1;  // the root label
    bool first = true;
    bool ok = true;
    while (ok && !text.empty()) {
        size_t dot = text.find('.');
        std::string_view label = text.substr(0, dot);
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
        // One trailing dot was stripped above, so a dot that ends the remaining text means an
        // empty label at the end.
        if (dot != std::string_view::npos && text.empty()) ok = fail(why, "is not a valid DNS name");  // "a.."
        if (label.empty() || label.size() > 63) ok = fail(why, "is not a valid DNS name");
        wire += label.size() + 1;
        if (!out.empty()) out += '.';
        // Only the first label may be "*"; anywhere else '*' fails labelOctet.
        if (first && allowWildcard && label == "*") {
            out += '*';
        } else {
            for (char c : label) {
                char l = lowerChar(c);
                if (!labelOctet(l)) ok = fail(why, "is not a valid DNS name");
                out += l;
            }
        }
        first = false;
    }
    if (!ok) return std::nullopt;
    if (wire > kMaxNameOctets) {
        fail(why, "is longer than 255 octets");
        return std::nullopt;
    }
    return out;
}

// Each label's length is written as a single octet, so this relies on the 63-octet cap that
// canonicalName enforces. "nas.home" gives \3nas\4home\0, and "" gives the lone root octet.
std::string nameWire(std::string_view canonical) {
    std::string out;
    out.reserve(canonical.size() + 2);
    while (!canonical.empty()) {
        size_t dot = canonical.find('.');
        std::string_view label = canonical.substr(0, dot);
        out += static_cast<char>(label.size());
        out += label;
        canonical = dot == std::string_view::npos ? std::string_view{} : canonical.substr(dot + 1);
    }
    out += '\0';
    return out;
}

size_t hashNameTail(std::string_view name) {
    size_t h = kOffset;
    // Counting i down with i-- > 0 avoids unsigned wrap-around; an empty name hashes to kOffset.
    for (size_t i = name.size(); i-- > 0;) h = feed(h, name[i]);
    return h;
}

bool equalsCanonical(std::string_view name, std::string_view canonical) {
    if (name.size() != canonical.size()) return false;
    // Clients mostly ask in lower case already.
    if (std::memcmp(name.data(), canonical.data(), name.size()) == 0) return true;
    for (size_t i = 0; i < name.size(); ++i)
        if (lower(name[i]) != static_cast<unsigned char>(canonical[i])) return false;
    return true;
}

bool namesEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

namespace {

// A dot at `i` ends a label unless an odd run of backslashes escapes it ("\\." does not, "\."
// does). Escapes never hold a dot otherwise ("\046" is digits).
bool separatorAt(std::string_view name, size_t i) {
    // Counts the backslashes just before the dot: "a\\.b" has two, so the dot separates.
    if (name[i] != '.') return false;
    size_t slashes = 0;
    while (slashes < i && name[i - 1 - slashes] == '\\') ++slashes;
    return slashes % 2 == 0;
}

}  // namespace

std::string_view NameSuffixes::withoutTrailingDot(std::string_view name) {
    // Drops at most one dot, and only an unescaped one: "a\." keeps it.
    if (!name.empty() && separatorAt(name, name.size() - 1)) name.remove_suffix(1);
    return name;
}

std::string_view NameSuffixes::lastLabelOf(std::string_view name) {
    name = withoutTrailingDot(name);
    for (size_t i = name.size(); i-- > 0;)
        if (name[i] == '.' && separatorAt(name, i)) return name.substr(i + 1);
    return name;
}

NameSuffixes::NameSuffixes(std::string_view name) {
    name = withoutTrailingDot(name);
    name_ = name;
    // An empty or over-long name leaves count_ at 0, so it has no suffixes.
    if (name.empty() || name.size() > 1024) return;
    // One pass from the end: when the running hash has taken in name[i + 1 ..] and name[i]
    // ends a label, that is the hash of the suffix starting at i + 1.
    size_t h = kOffset;
    // Entries fill downward from kMax - 1, so the last label always sits at kMax - 1, where
    // lastLabel reads it.
    size_t k = kMax;
    const char* begin = name.data();
    for (const char* p = begin + name.size(); p != begin;) {
        unsigned char c = lower(*--p);
        if (c == '.' && separatorAt(name, static_cast<size_t>(p - begin))) {
            if (k == 1) return;  // more labels than a name can have
            --k;
            start_[k] = static_cast<uint16_t>(p - begin + 1);
            hash_[k] = h;
        }
        // The hash is stored before the dot is fed in. For "a.bc", slot 1 therefore holds the hash
        // of "bc", and the whole name goes into slot 0.
        h = (h ^ c) * kPrime;
    }
    --k;
    start_[k] = 0;
    hash_[k] = h;
    first_ = k;
    count_ = kMax - k;
}

std::string shown(std::string_view s) {
    constexpr size_t kMaxShown = 80;
    // A 100-byte input comes out as 80 bytes plus "...", 83 in all.
    std::string out(s.substr(0, kMaxShown));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (s.size() > kMaxShown) out += "...";
    return out;
}

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text) {
    // inet_pton needs a NUL-terminated string, hence the copy; text too long for the buffer cannot
    // be an address.
    char buf[INET_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    std::array<uint8_t, 4> out{};
    if (::inet_pton(AF_INET, buf, out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text) {
    char buf[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    std::array<uint8_t, 16> out{};
    if (::inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
    return out;
}

std::string reverseName(const std::array<uint8_t, 4>& a) {
    std::string out;
    for (size_t i = 4; i-- > 0;) {
        out += std::to_string(a[i]);
        out += '.';
    }
    return out + "in-addr.arpa";
}

std::string reverseName(const std::array<uint8_t, 16>& a) {
    std::string out;
    for (size_t i = 16; i-- > 0;) {
        // Each byte gives its low nibble and then its high nibble, so a final byte 0xab starts the
        // name with "b.a.".
        out += kHex[a[i] & 0xF];
        out += '.';
        out += kHex[a[i] >> 4];
        out += '.';
    }
    return out + "ip6.arpa";
}

std::string reverseNameOf(std::string_view addressText) {
    if (auto v4 = parseIPv4(addressText)) return reverseName(*v4);
    if (auto v6 = parseIPv6(addressText)) return reverseName(*v6);
    return {};
}

}  // namespace sv::localnames
