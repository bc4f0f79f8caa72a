// Mnemonic tables: fixed, sorted by number, searched by bisection.
#include "dns/mnemonics.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

namespace sv::dns {
namespace {

// Every table below must stay sorted by ascending number, because find bisects it.
struct Entry {
    uint16_t number;
    std::string_view name;
};

// Numbers with no entry, such as opcode 3, get "".
constexpr Entry kOpcodes[] = {{0, "QUERY"}, {1, "IQUERY"}, {2, "STATUS"}, {4, "NOTIFY"}, {5, "UPDATE"}};

constexpr Entry kRcodes[] = {
    {0, "NOERROR"}, {1, "FORMERR"}, {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {4, "NOTIMPL"},  {5, "REFUSED"},
    {6, "YXDOMAIN"}, {7, "YXRRSET"}, {8, "NXRRSET"},  {9, "NOTAUTH"},  {10, "NOTZONE"}, {16, "BADSIG"},
    {17, "BADKEY"}, {18, "BADTIME"}, {19, "BADMODE"}, {20, "BADNAME"}, {21, "BADALG"},  {22, "BADTRUNC"},
};

constexpr Entry kClasses[] = {{1, "IN"}, {2, "CS"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"}};

constexpr Entry kTypes[] = {
    {0, "None"},      {1, "A"},          {2, "NS"},        {3, "MD"},          {4, "MF"},
    {5, "CNAME"},     {6, "SOA"},        {7, "MB"},        {8, "MG"},          {9, "MR"},
    {10, "NULL"},     {11, "WKS"},       {12, "PTR"},      {13, "HINFO"},      {14, "MINFO"},
    {15, "MX"},       {16, "TXT"},       {17, "RP"},       {18, "AFSDB"},      {19, "X25"},
    {20, "ISDN"},     {21, "RT"},        {23, "NSAP-PTR"}, {24, "SIG"},        {25, "KEY"},
    {26, "PX"},       {27, "GPOS"},      {28, "AAAA"},     {29, "LOC"},        {30, "NXT"},
    {31, "EID"},      {32, "NIMLOC"},    {33, "SRV"},      {34, "ATMA"},       {35, "NAPTR"},
    {36, "KX"},       {37, "CERT"},      {39, "DNAME"},    {41, "OPT"},        {43, "DS"},
    {44, "SSHFP"},    {45, "IPSECKEY"},  {46, "RRSIG"},    {47, "NSEC"},       {48, "DNSKEY"},
    {49, "DHCID"},    {50, "NSEC3"},     {51, "NSEC3PARAM"}, {52, "TLSA"},     {55, "HIP"},
    {56, "NINFO"},    {57, "RKEY"},      {58, "TALINK"},   {59, "CDS"},        {60, "CDNSKEY"},
    {61, "OPENPGPKEY"}, {99, "SPF"},     {100, "UINFO"},   {101, "UID"},       {102, "GID"},
    {103, "UNSPEC"},  {104, "NID"},      {105, "L32"},     {106, "L64"},       {107, "LP"},
    {108, "EUI48"},   {109, "EUI64"},    {249, "TKEY"},    {250, "TSIG"},      {251, "IXFR"},
    {252, "AXFR"},    {253, "MAILB"},    {254, "MAILA"},   {255, "ANY"},       {256, "URI"},
    {257, "CAA"},     {32768, "TA"},     {32769, "DLV"},   {65535, "Reserved"},
};

// Adding or removing an entry makes these checks fail until the count is updated.
static_assert(std::size(kTypes) == 79);
static_assert(std::size(kRcodes) == 18);

// lower_bound finds the first entry whose number is not below the one asked for. The name is
// returned only on an exact match. For example, rcode 11 lands on {16, "BADSIG"}, does not match,
// and gives "".
template <size_t N>
std::string_view find(const Entry (&table)[N], uint16_t number) {
    auto it = std::lower_bound(std::begin(table), std::end(table), number,
                               [](const Entry& e, uint16_t n) { return e.number < n; });
    return it != std::end(table) && it->number == number ? it->name : std::string_view{};
}

// The types below 256 by number: every query names its type, so these are read directly.
constexpr auto kSmallTypes = [] {
    // Built at compile time. Indexes 0-255 map straight to names, and unlisted numbers stay empty
    // views. Entries of 256 and above are left to find.
    std::array<std::string_view, 256> names{};
    for (const Entry& e : kTypes)
        if (e.number < names.size()) names[e.number] = e.name;
    return names;
}();

std::string_view numbered(std::string_view prefix, uint16_t number, char* buf) {
    // Writes at most 16 bytes, terminator included. The longest result, "CLASS65535", takes 11
    // bytes. The returned view points into `buf` and is valid only as long as `buf` is.
    int n = std::snprintf(buf, 16, "%.*s%u", static_cast<int>(prefix.size()), prefix.data(), unsigned{number});
    return {buf, static_cast<size_t>(n)};
}

}  // namespace

std::string_view opcodeName(uint8_t opcode) { return find(kOpcodes, opcode); }
std::string_view rcodeName(uint16_t rcode) { return find(kRcodes, rcode); }
std::string_view className(uint16_t cls) { return find(kClasses, cls); }
// Below 256 this is one array read. Above it, bisection is used: 257 gives "CAA" and 65534 gives
// "".
std::string_view typeName(uint16_t type) { return type < kSmallTypes.size() ? kSmallTypes[type] : find(kTypes, type); }

std::string_view classText(uint16_t cls, char* buf) {
    std::string_view name = className(cls);
    // A class without a mnemonic, such as 5, becomes "CLASS5".
    return name.empty() ? numbered("CLASS", cls, buf) : name;
}

std::string_view typeText(uint16_t type, char* buf) {
    std::string_view name = typeName(type);
    // A type without a mnemonic, such as 65, becomes "TYPE65".
    return name.empty() ? numbered("TYPE", type, buf) : name;
}

}  // namespace sv::dns
