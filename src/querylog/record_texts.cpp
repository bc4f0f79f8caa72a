// Mnemonic tables of the query log.
#include "querylog/record_texts.h"

#include <charconv>

#include "core/text.h"

namespace sv {
namespace {

struct Mnemonic {
    uint16_t value;
    std::string_view text;
};

constexpr Mnemonic kTypes[] = {
    {1, "A"},       {2, "NS"},     {5, "CNAME"},   {6, "SOA"},   {12, "PTR"},    {13, "HINFO"}, {15, "MX"},
    {16, "TXT"},    {28, "AAAA"},  {33, "SRV"},    {35, "NAPTR"}, {43, "DS"},    {46, "RRSIG"}, {47, "NSEC"},
    {48, "DNSKEY"}, {50, "NSEC3"}, {52, "TLSA"},   {64, "SVCB"}, {65, "HTTPS"},  {99, "SPF"},   {252, "AXFR"},
    {255, "ANY"},   {257, "CAA"},
};
constexpr Mnemonic kClasses[] = {{1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"}};
constexpr Mnemonic kRcodes[] = {
    {0, "NOERROR"},  {1, "FORMERR"}, {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {4, "NOTIMP"},  {5, "REFUSED"},
    {6, "YXDOMAIN"}, {7, "YXRRSET"}, {8, "NXRRSET"},  {9, "NOTAUTH"},  {10, "NOTZONE"}, {16, "BADVERS"},
};

// Searches the table from the front and otherwise falls back to the prefix and the decimal number:
// type 28 gives "AAAA", type 999 gives "TYPE999", and class 2 gives "CLASS2".
template <size_t N>
std::string mnemonic(const Mnemonic (&table)[N], uint16_t value, std::string_view prefix) {
    for (const Mnemonic& m : table)
        if (m.value == value) return std::string(m.text);
    return std::string(prefix) + std::to_string(value);
}

// Accepts only a whole decimal that fits in 16 bits: "65" passes, while "", "12x", "-1" and
// "70000" fail.
bool parseNumber(std::string_view text, uint16_t& value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

std::string typeMnemonic(uint16_t type) { return mnemonic(kTypes, type, "TYPE"); }
std::string classMnemonic(uint16_t cls) { return mnemonic(kClasses, cls, "CLASS"); }
std::string rcodeMnemonic(uint16_t rcode) { return mnemonic(kRcodes, rcode, "RCODE"); }

std::optional<uint16_t> parseQueryType(std::string_view text) {
    // The text is trimmed and its ASCII letters uppercased, so " aaaa " finds "AAAA" and gives 28.
    // Known mnemonics are tried before numbers.
    std::string upper(trimSpace(text));
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const Mnemonic& m : kTypes)
        if (m.text == upper) return m.value;
    std::string_view digits = upper;
    // The "TYPE" prefix is dropped, so "type65" parses as 65, the same as "65". "TYPE" alone
    // leaves no digits and gives nothing.
    if (digits.starts_with("TYPE")) digits.remove_prefix(4);
    uint16_t value = 0;
    if (parseNumber(digits, value)) return value;
    return std::nullopt;
}

}  // namespace sv
