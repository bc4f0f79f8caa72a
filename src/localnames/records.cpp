// Local records, zones and forwarders: parsing the typed forms, the checks between entries, and
// the wire form of record data.
#include "localnames/records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "core/host_port.h"
#include "core/text.h"
#include "localnames/dns_name.h"

namespace sv::localnames {
namespace {

// Turns the page's text forms of records, zones and forwarders into the canonical forms the store
// keeps, refusing bad input with messages that start "Error:  ". makeRecord resolves the type,
// then the owner name (an address becomes its reverse name for PTR), then the TTL, then passes the
// data through canonicalData. recordRdata and recordTarget later parse that canonical text again,
// so they depend on the exact forms canonicalData writes. checkConsistency feeds records, then
// zones, then forwarders into one ConsistencyCheck and returns the first refusal it meets.
constexpr size_t kMaxTxtString = 255;

struct TypeEntry {
    RecordType type;
    std::string_view name;
};
// The order of this table is the order recordTypes() returns; typeName and parseRecordType both
// scan it from the start.
constexpr TypeEntry kTypes[] = {{RecordType::A, "A"},     {RecordType::AAAA, "AAAA"}, {RecordType::CNAME, "CNAME"},
                                {RecordType::TXT, "TXT"}, {RecordType::MX, "MX"},     {RecordType::SRV, "SRV"},
                                {RecordType::PTR, "PTR"}};

// The two blanks after "Error:" are part of the refusal text the page expects.
Error refuse(std::string_view text) { return Error("Error:  " + std::string(text)); }

// Only plain decimal digits pass: from_chars into an unsigned type rejects "-1" and "+5", the
// end-pointer check rejects trailing text such as "10s", and the 10-digit cap keeps the value
// within uint64_t. For example "65536" with max 65535 fails. On failure `out` is left untouched.
bool parseNumber(std::string_view text, uint64_t max, uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || v > max) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Splits on runs of blanks and tabs and never yields an empty field, so "  10\tmail " gives {"10",
// "mail"}.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// A target name in record data: a canonical name, or "." for the root (a null MX or an SRV
// that says the service is not offered).
std::optional<std::string> targetName(std::string_view text) {
    // The root is kept as an empty string, and targetText turns it back into "."; since a
    // canonical name that comes out empty is refused, an empty target can only mean the root.
    if (text == ".") return std::string();
    auto name = canonicalName(text, false);
    if (!name || name->empty()) return std::nullopt;
    return name;
}

std::string targetText(const std::string& canonical) { return canonical.empty() ? "." : canonical; }

// TXT data: one or more quoted strings ("a" "b", with \" \\ and \DDD escapes), or plain text
// taken whole as one string.
Result<std::vector<std::string>> parseTxt(std::string_view text) {
    Result<std::vector<std::string>> r;
    // Text that does not begin with a quote is kept whole as one string, blanks included; an empty
    // text gives one empty string.
    if (text.empty() || text.front() != '"') {
        r.value.emplace_back(text);
    } else {
        size_t i = 0;
        while (i < text.size()) {
            if (text[i] == ' ' || text[i] == '\t') {
                ++i;
                continue;
            }
            if (text[i] != '"') {
                r.error = refuse("TXT data: put each string in double quotes, separated by blanks");
                return r;
            }
            std::string s;
            bool closed = false;
            for (++i; i < text.size(); ++i) {
                char c = text[i];
                if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (c != '\\') {
                    s += c;
                    continue;
                }
                // A backslash as the last octet ends the loop with `closed` still false, so it is
                // reported as an unclosed string.
                if (++i == text.size()) break;
                // \DDD needs three digits in a row; with fewer, only the octet after the backslash
                // is taken as it is. So \065 gives "A", \" gives a quote, and \12x gives "12x".
                if (i + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
                    std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                    std::isdigit(static_cast<unsigned char>(text[i + 2]))) {
                    int v = (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
                    if (v > 255) {
                        r.error = refuse("TXT data: an escape \\DDD must be at most 255");
                        return r;
                    }
                    s += static_cast<char>(v);
                    // This skips two of the three digits, and the loop's ++i skips the third.
                    i += 2;
                } else {
                    s += text[i];
                }
            }
            if (!closed) {
                r.error = refuse("TXT data: a quoted string is not closed");
                return r;
            }
            // A closing quote must be followed by a blank or by the end, so "a"b is refused rather
            // than read as two strings.
            if (i < text.size() && text[i] != ' ' && text[i] != '\t') {
                r.error = refuse("TXT data: put each string in double quotes, separated by blanks");
                return r;
            }
            r.value.push_back(std::move(s));
        }
    }
    // The limit applies to each string, because the wire form gives every string a single length
    // octet (see recordRdata).
    for (const std::string& s : r.value) {
        if (s.size() > kMaxTxtString) {
            r.error = refuse("A TXT string is longer than 255 octets: split it into quoted strings of at most 255 "
                             "octets each (\"first part\" \"second part\")");
            return r;
        }
    }
    return r;
}

// Writes the canonical form that parseTxt reads back to the same strings. Every string is quoted,
// quote and backslash are escaped, and control or non-ASCII octets become \DDD, so a newline
// becomes \010.
std::string quoteTxt(const std::vector<std::string>& strings) {
    std::string out;
    for (const std::string& s : strings) {
        if (!out.empty()) out += ' ';
        out += '"';
        for (char c : s) {
            auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (u < 0x20 || u >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\%03u", u);
                out += buf;
            } else {
                out += c;
            }
        }
        out += '"';
    }
    return out;
}

// The data of one record made canonical, or why it is refused.
Result<std::string> canonicalData(RecordType type, std::string_view data) {
    Result<std::string> r;
    switch (type) {
        // An IPv6 address entered as A, or an IPv4 address entered as AAAA, gets a message naming
        // the right type. Otherwise the stored text is inet_ntop's rendering of the parsed bytes.
        case RecordType::A: {
            auto v4 = parseIPv4(data);
            if (!v4) {
                r.error = parseIPv6(data) ? refuse(shown(data) + " is an IPv6 address: use an AAAA record")
                                          : refuse(shown(data) + " is not an IPv4 address");
                return r;
            }
            char buf[INET_ADDRSTRLEN];
            r.value = ::inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
            return r;
        }
        case RecordType::AAAA: {
            auto v6 = parseIPv6(data);
            if (!v6) {
                r.error = parseIPv4(data) ? refuse(shown(data) + " is an IPv4 address: use an A record")
                                          : refuse(shown(data) + " is not an IPv6 address");
                return r;
            }
            char buf[INET6_ADDRSTRLEN];
            r.value = ::inet_ntop(AF_INET6, v6->data(), buf, sizeof buf);
            return r;
        }
        case RecordType::CNAME:
        case RecordType::PTR: {
            auto target = canonicalName(data, false);
            if (!target || target->empty()) {
                r.error = refuse(std::string(typeName(type)) + " needs a valid target name, not " + shown(data));
                return r;
            }
            r.value = *target;
            return r;
        }
        case RecordType::MX: {
            auto f = fields(data);
            uint32_t preference = 0;
            std::optional<std::string> target;
            // Needs exactly two fields; "10 ." is a null MX and is stored as "10 .".
            if (f.size() != 2 || !parseNumber(f[0], 65535, preference) || !(target = targetName(f[1]))) {
                r.error = refuse("MX needs a preference (0 to 65535) and a valid target name: 10 mail.home.arpa");
                return r;
            }
            r.value = std::to_string(preference) + " " + targetText(*target);
            return r;
        }
        case RecordType::SRV: {
            auto f = fields(data);
            uint32_t priority = 0, weight = 0, port = 0;
            std::optional<std::string> target;
            if (f.size() != 4 || !parseNumber(f[0], 65535, priority) || !parseNumber(f[1], 65535, weight) ||
                !parseNumber(f[2], 65535, port) || !(target = targetName(f[3]))) {
                r.error = refuse(
                    "SRV needs priority, weight and port (0 to 65535) and a valid target name: 0 5 80 nas.home.arpa");
                return r;
            }
            // The stored form uses single blanks and numbers without leading zeros: "00 5 080
            // nas.home.arpa" becomes "0 5 80 nas.home.arpa".
            r.value = std::to_string(priority) + " " + std::to_string(weight) + " " + std::to_string(port) + " " +
                      targetText(*target);
            return r;
        }
        case RecordType::TXT: {
            auto strings = parseTxt(data);
            if (strings.error) {
                r.error = strings.error;
                return r;
            }
            r.value = quoteTxt(strings.value);
            return r;
        }
    }
    // Reached only for a type value outside the cases above.
    r.error = refuse("unknown record type");
    return r;
}

// Network byte order, high octet first: 443 becomes 0x01 0xBB.
void append16(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 8 & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

// Refuses blanks, control octets, DEL, quotes, angle brackets and backslashes anywhere in an
// upstream entry.
bool badEntryOctet(char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\';
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address, completed with `port` as
// the upstream parser completes it.
std::string withPort(std::string_view hostPort, std::string_view port) {
    // "[::1]" becomes "[::1]:853" when the default is 853, and "[::1]:5353" stays as it is. Text
    // with exactly one colon is taken as host:port. Text with more colons is a bare IPv6 address,
    // so "fd00::1" becomes "[fd00::1]:53". Text with no colon gets the port appended.
    std::string s(hostPort);
    if (!s.empty() && s[0] == '[') return s.find("]:") == std::string::npos ? s + ":" + std::string(port) : s;
    size_t colons = std::count(s.begin(), s.end(), ':');
    if (colons == 1) return s;
    if (colons > 1) return "[" + s + "]:" + std::string(port);
    return s + ":" + std::string(port);
}

Error entryError(std::string_view entry, std::string_view why) {
    return Error("upstream " + shown(entry) + ": " + std::string(why));
}

Error checkHostPort(std::string_view entry, std::string_view hostPort, std::string_view defaultPort) {
    std::string host;
    uint16_t port = 0;
    // splitHostPort's own message is kept, prefixed with the entry as the user wrote it.
    if (Error e = splitHostPort(withPort(hostPort, defaultPort), host, port)) return entryError(entry, e.message());
    if (host.empty()) return entryError(entry, "missing host");
    if (port == 0) return entryError(entry, "port 0 cannot be used");
    // An IP literal is accepted at once. Anything else must be a non-empty canonical host name
    // that does not itself parse as IPv4.
    if (parseIPv4(host) || parseIPv6(host)) return {};
    auto name = canonicalName(host, false);
    if (!name || name->empty() || parseIPv4(*name)) return entryError(entry, "not an IP address or host name");
    return {};
}

}  // namespace

std::string_view typeName(RecordType type) {
    for (const TypeEntry& t : kTypes)
        if (t.type == type) return t.name;
    return "?";
}

// Matches without regard to case: "aaaa" gives AAAA.
std::optional<RecordType> parseRecordType(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const TypeEntry& t : kTypes)
        if (t.name == upper) return t.type;
    return std::nullopt;
}

const std::vector<RecordType>& recordTypes() {
    static const std::vector<RecordType> types = [] {
        std::vector<RecordType> v;
        for (const TypeEntry& t : kTypes) v.push_back(t.type);
        return v;
    }();
    return types;
}

// Splits on commas, trims each part and drops the empty ones: " a, ,b " gives {"a", "b"}.
std::vector<std::string> Forwarder::entries() const {
    std::vector<std::string> out;
    std::string_view rest = upstreams;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view entry = trimSpace(rest.substr(0, comma));
        if (!entry.empty()) out.emplace_back(entry);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return out;
}

Error checkUpstreamEntry(std::string_view entry) {
    entry = trimSpace(entry);
    if (entry.empty()) return entryError(entry, "empty entry");
    if (std::any_of(entry.begin(), entry.end(), badEntryOctet)) return entryError(entry, "unexpected character");
    if (startsWith(entry, "tls://")) {
        std::string_view rest = entry.substr(6);
        size_t hash = rest.find('#');
        if (hash != std::string_view::npos) {
            std::string_view name = rest.substr(hash + 1);
            auto tlsName = canonicalName(name, false);
            // An empty name after # passes; a non-empty one must be a host name or an IP address.
            if (!name.empty() && (!tlsName || tlsName->empty()) && !parseIPv4(name) && !parseIPv6(name))
                return entryError(entry, "the name after # is not a host name");
            rest = rest.substr(0, hash);
        }
        return checkHostPort(entry, rest, "853");
    }
    if (startsWith(entry, "https://")) {
        std::string_view rest = entry.substr(8);
        std::string_view authority = rest.substr(0, rest.find('/'));
        if (authority.find('@') != std::string_view::npos) return entryError(entry, "no user names in the address");
        return checkHostPort(entry, authority, "443");
    }
    if (entry.find("://") != std::string_view::npos) return entryError(entry, "unknown scheme (tls:// or https://)");
    return checkHostPort(entry, entry, "53");
}

Result<LocalRecord> makeRecord(std::string_view name, std::string_view type, std::string_view ttl,
                               std::string_view data) {
    Result<LocalRecord> r;
    name = trimSpace(name);
    data = trimSpace(data);
    ttl = trimSpace(ttl);
    auto recordType = parseRecordType(trimSpace(type));
    if (!recordType) {
        r.error = refuse("Unknown record type " + shown(trimSpace(type)) + ": use A, AAAA, CNAME, TXT, MX, SRV or PTR");
        return r;
    }
    r.value.type = *recordType;
    // For PTR, an owner that reverseNameOf turns into a reverse name is used as that name; an
    // owner it does not convert, like any other owner, is checked as a DNS name.
    std::string reverse = *recordType == RecordType::PTR ? reverseNameOf(name) : std::string();
    if (!reverse.empty()) {
        r.value.name = reverse;
    } else {
        std::string why;
        auto owner = canonicalName(name, true, &why);
        if (!owner || owner->empty()) {
            r.error = refuse("Invalid name: " + (name.empty() ? std::string("a record needs a name")
                                                              : shown(name) + " " + (why.empty() ? "is not a valid DNS name" : why)));
            return r;
        }
        r.value.name = *owner;
    }
    // An empty TTL keeps the TTL the LocalRecord starts with.
    if (!ttl.empty() && !parseNumber(ttl, kMaxTtl, r.value.ttl)) {
        r.error = refuse("Invalid TTL " + shown(ttl) + ": a number of seconds from 0 to 2147483647");
        return r;
    }
    Result<std::string> canonical = canonicalData(*recordType, data);
    if (canonical.error) {
        r.error = canonical.error;
        return r;
    }
    r.value.data = std::move(canonical.value);
    return r;
}

Result<std::string> makeZone(std::string_view name) {
    Result<std::string> r;
    name = trimSpace(name);
    std::string why;
    auto zone = canonicalName(name, false, &why);
    if (!zone || zone->empty()) {
        r.error = refuse("Invalid local zone: " + (name.empty() ? std::string("a zone needs a name")
                                                                : shown(name) + " " + (why.empty() ? "is not a valid DNS name" : why)));
        return r;
    }
    r.value = *zone;
    return r;
}

// The upstream text is rewritten as its entries joined by ", ". Each entry goes through `check`,
// or through checkUpstreamEntry when `check` is empty, and the first entry that fails refuses the
// whole forwarder.
Result<Forwarder> makeForwarder(std::string_view domain, std::string_view upstreams, const UpstreamCheck& check) {
    Result<Forwarder> r;
    domain = trimSpace(domain);
    std::string why;
    auto name = canonicalName(domain, false, &why);
    if (!name || name->empty()) {
        r.error = refuse("Invalid forwarder domain: " + (domain.empty() ? std::string("a forwarder needs a domain")
                                                                        : shown(domain) + " " + (why.empty() ? "is not a valid DNS name" : why)));
        return r;
    }
    r.value.domain = *name;
    r.value.upstreams = std::string(upstreams);
    std::vector<std::string> entries = r.value.entries();
    if (entries.empty()) {
        r.error = refuse("A forwarder needs at least one upstream server");
        return r;
    }
    r.value.upstreams.clear();
    for (const std::string& entry : entries) {
        if (Error e = (check ? check : checkUpstreamEntry)(entry)) {
            r.error = refuse("Unusable upstream server: " + e.message());
            return r;
        }
        if (!r.value.upstreams.empty()) r.value.upstreams += ", ";
        r.value.upstreams += entry;
    }
    return r;
}

// A duplicate means the same name, type and data; the TTL plays no part. A CNAME must stand alone
// at its name, so a second CNAME at the same name is refused too. The state changes only after
// every check has passed, so a refused record leaves the check as it was.
Error ConsistencyCheck::add(const LocalRecord& rec) {
    if (records_.count({rec.name, rec.type, rec.data}))
        return refuse("The record " + shown(rec.name) + " " + std::string(typeName(rec.type)) + " " + shown(rec.data) +
                      " is already defined");
    NameUse& use = names_[rec.name];
    if (rec.type == RecordType::CNAME && (use.cname || use.other))
        return refuse(shown(rec.name) + " already has records, and a CNAME cannot stand beside other data at the "
                      "same name (RFC 1034)");
    if (rec.type != RecordType::CNAME && use.cname)
        return refuse(shown(rec.name) + " has a CNAME record, which cannot stand beside other data at the same name "
                      "(RFC 1034)");
    (rec.type == RecordType::CNAME ? use.cname : use.other) = true;
    records_.emplace(rec.name, rec.type, rec.data);
    return {};
}

// Zones and forwarders' domains exclude each other. Whichever of the two comes second is the one
// refused.
Error ConsistencyCheck::addZone(const std::string& zone) {
    if (zones_.count(zone)) return refuse("The local zone " + shown(zone) + " is already defined");
    if (domains_.count(zone))
        return refuse(shown(zone) + " is both a local zone and a forwarder's domain: keep one of them");
    zones_.insert(zone);
    return {};
}

Error ConsistencyCheck::addForwarder(const Forwarder& f) {
    if (domains_.count(f.domain)) return refuse("A forwarder for " + shown(f.domain) + " is already defined");
    if (zones_.count(f.domain))
        return refuse(shown(f.domain) + " is both a local zone and a forwarder's domain: keep one of them");
    domains_.insert(f.domain);
    return {};
}

// Records are checked first, then zones, then forwarders, so with several faults the message names
// the first fault in that order.
Error checkConsistency(const LocalNamesData& data) {
    ConsistencyCheck check;
    for (const LocalRecord& rec : data.records)
        if (Error e = check.add(rec)) return e;
    for (const std::string& zone : data.zones)
        if (Error e = check.addZone(zone)) return e;
    for (const Forwarder& f : data.forwarders)
        if (Error e = check.addForwarder(f)) return e;
    return {};
}

// Parses the canonical text again. A or AAAA text that does not parse gives empty rdata, and so
// does MX text without two fields or with a bad preference.
std::string recordRdata(const LocalRecord& record) {
    std::string out;
    switch (record.type) {
        case RecordType::A:
            if (auto v4 = parseIPv4(record.data)) out.assign(v4->begin(), v4->end());
            break;
        case RecordType::AAAA:
            if (auto v6 = parseIPv6(record.data)) out.assign(v6->begin(), v6->end());
            break;
        case RecordType::CNAME:
        case RecordType::PTR:
            out = nameWire(record.data);
            break;
        case RecordType::MX: {
            auto f = fields(record.data);
            uint32_t preference = 0;
            if (f.size() != 2 || !parseNumber(f[0], 65535, preference)) break;
            append16(out, preference);
            // The root target "." is passed as an empty name, as targetName stores it.
            out += nameWire(f[1] == "." ? std::string_view{} : f[1]);
            break;
        }
        case RecordType::SRV: {
            auto f = fields(record.data);
            uint32_t v[3] = {};
            if (f.size() != 4) break;
            // A number that does not parse stays 0 here, because v starts zeroed and parseNumber
            // leaves it untouched on failure.
            for (int i = 0; i < 3; ++i) parseNumber(f[i], 65535, v[i]);
            for (uint32_t x : v) append16(out, x);
            out += nameWire(f[3] == "." ? std::string_view{} : f[3]);
            break;
        }
        case RecordType::TXT: {
            auto strings = parseTxt(record.data);
            for (const std::string& s : strings.value) {
                // Each string is written as one length octet followed by its octets; parseTxt
                // keeps every string at 255 octets or fewer.
                out += static_cast<char>(s.size());
                out += s;
            }
            break;
        }
    }
    return out;
}

// The name a record points to: the data of CNAME and PTR, the last field of MX and SRV (an empty
// string for the root "."), and no name for the other types.
std::optional<std::string> recordTarget(const LocalRecord& record) {
    switch (record.type) {
        case RecordType::CNAME:
        case RecordType::PTR:
            return record.data;
        case RecordType::MX:
        case RecordType::SRV: {
            auto f = fields(record.data);
            if (f.empty()) return std::nullopt;
            return f.back() == "." ? std::string() : std::string(f.back());
        }
        default:
            return std::nullopt;
    }
}

}  // namespace sv::localnames
