// Domain names as local names hold them: checked and lowered presentation text, the wire form
// for answers, case-insensitive hashing for look-ups that never allocate, and reverse names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv::localnames {

inline constexpr size_t kMaxNameOctets = 255;

// A name as typed ("NAS.home.arpa.", "*.dev.example", "_http._tcp.home.arpa") made canonical:
// lower case, no trailing dot; "." and "" stay as the root (""). Labels of letters, digits, "-"
// and "_" of 1 to 63 octets, the whole name at most 255 octets in wire form; with
// `allowWildcard`, a first label "*" too. Empty when the name is not valid; `why` then says how.
std::optional<std::string> canonicalName(std::string_view text, bool allowWildcard, std::string* why = nullptr);

// The uncompressed wire form of a canonical name.
std::string nameWire(std::string_view canonical);

// Hash and equality that ignore ASCII letter case. The hash runs from the last octet to the
// first, so the hashes of all the suffixes of a name come out of one pass (see NameSuffixes).
size_t hashNameTail(std::string_view name);
bool namesEqualIgnoringCase(std::string_view a, std::string_view b);
// `canonical` is in lower case already.
bool equalsCanonical(std::string_view name, std::string_view canonical);

// A name with its hash, for a look-up that has already hashed it.
struct HashedName {
    std::string_view name;
    size_t hash;
};

struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return hashNameTail(s); }
    size_t operator()(const std::string& s) const { return hashNameTail(s); }
    size_t operator()(const HashedName& h) const { return h.hash; }
};

// The labels of a query name in presentation form (escapes such as "\." and "\046" stay inside
// their label), each suffix with its hash, on the stack. Suffix 0 is the whole name; the last
// is the last label. A trailing dot is dropped; the root has no suffixes.
class NameSuffixes {
public:
    explicit NameSuffixes(std::string_view name);
    size_t count() const { return count_; }
    HashedName suffix(size_t i) const { return {name_.substr(start_[first_ + i]), hash_[first_ + i]}; }
    std::string_view lastLabel() const { return count_ ? name_.substr(start_[kMax - 1]) : std::string_view{}; }

    // The name without one trailing dot, and its last label, without hashing anything.
    static std::string_view withoutTrailingDot(std::string_view name);
    static std::string_view lastLabelOf(std::string_view name);

private:
    static constexpr size_t kMax = 128;  // a 255-octet name has at most 127 labels
    std::string_view name_;
    size_t count_ = 0;
    size_t first_ = kMax;
    // Filled from the end; left unset otherwise, as a look-up should not clear 1 KiB.
    std::array<uint16_t, kMax> start_;
    std::array<size_t, kMax> hash_;
};

// Addresses in their usual text forms.
// Outside input shown in a message: cut to 80 bytes ("..." after), control characters blanked.
std::string shown(std::string_view s);

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text);
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text);
// The reverse-lookup names: "10.1.168.192.in-addr.arpa", "b.a.9.8.....ip6.arpa".
std::string reverseName(const std::array<uint8_t, 4>& address);
std::string reverseName(const std::array<uint8_t, 16>& address);
// The reverse name of an address text, or empty when it is not an address.
std::string reverseNameOf(std::string_view addressText);

}  // namespace sv::localnames
