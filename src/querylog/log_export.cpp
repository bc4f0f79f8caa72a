// CSV and JSON-lines forms of query-log rows.
#include "querylog/log_export.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdio>
#include <string_view>

#include "querylog/record_texts.h"

namespace sv {
namespace {

// The header's order. appendCsv lists its sixteen values in this same order; if the two lists
// differ, the columns shift.
constexpr std::string_view kColumns[] = {"time",      "client",   "client_name", "group",     "name",
                                         "type",      "class",    "verdict",     "reason_kind", "reason",
                                         "upstream",  "transport", "rcode",      "answer",    "duration_us",
                                         "protocol"};

// Texts that came from outside (query names, answers, rule texts) could start a spreadsheet
// formula; such a cell gets a leading apostrophe so a spreadsheet shows it as text. (No field
// of ours starts with these characters.)
void appendCsvField(std::string& out, std::string_view s) {
    // An empty field is never a formula.
    const bool formula = !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' ||
                                        s[0] == '\t' || s[0] == '\r');
    // Formula cells are quoted as well, because the apostrophe goes inside the quotes. Otherwise
    // only a comma, a quote or a line break forces quoting.
    const bool quote = formula || s.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!quote) {
        out += s;
        return;
    }
    out += '"';
    // For example, =SUM(A1) is written as "'=SUM(A1)".
    if (formula) out += '\'';
    for (char c : s) {
        // A quote inside is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Valid UTF-8 goes through as it is; any other byte becomes U+FFFD.
            size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            // The lead byte sets the length: F0 to F4 give four bytes, E0 to EF three, C2 to DF
            // two. A lead byte from 80 to C1 gets none. The whole sequence must also fit in s, so
            // a sequence cut off at the end is replaced.
            bool ok = n > 0 && i + n <= s.size();
            // Each following byte must have 10 as its top two bits.
            for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
            if (ok) {
                out.append(s.substr(i, n));
                // This skips the rest of the sequence; the loop's ++i passes the lead byte.
                i += n - 1;
            } else {
                // There is one replacement per bad lead byte. The bytes after it are judged on
                // their own, so each 80 to BF byte that follows is replaced as well.
                out += "\\ufffd";
            }
        }
    }
    out += '"';
}

// Each field ends in a comma, which appendJsonRow relies on. The key goes in unescaped, so callers
// pass fixed names.
void appendJsonField(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, value);
    out += ',';
}

// The value is unquoted: a JSON number.
void appendJsonNumber(std::string& out, std::string_view key, int64_t value) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
    out += ',';
}

}  // namespace

// Counts microseconds from the Unix epoch. floor (not truncation) keeps instants before 1970 on
// the earlier day with a positive time of day: -1 gives 1969-12-31T23:59:59.999999Z.
std::string isoTime(int64_t micros) {
    using namespace std::chrono;
    const sys_time<microseconds> t{microseconds(micros)};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{t - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
    return buf;
}

std::string addressText(const ClientIp& address) {
    // The text starts empty, so an address of neither family gives "".
    char text[64] = "";
    if (address.family == ClientIp::Family::V4) inet_ntop(AF_INET, address.bytes.data(), text, sizeof text);
    else if (address.family == ClientIp::Family::V6) inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
    return text;
}

// Each name is followed by a comma, and the last comma becomes the line's end.
void appendCsvHeader(std::string& out) {
    for (std::string_view c : kColumns) {
        out += c;
        out += ',';
    }
    out.back() = '\n';
}

void appendCsv(std::string& out, const QueryLogEntry& r) {
    // Every value, the fixed texts included, goes through appendCsvField.
    const std::string fields[] = {isoTime(r.time),
                                  r.clientAddress,
                                  r.clientName,
                                  r.group,
                                  r.name,
                                  typeMnemonic(r.type),
                                  classMnemonic(r.cls),
                                  std::string(verdictText(r.verdict)),
                                  std::string(reasonKindText(r.reasonKind)),
                                  r.reason,
                                  r.upstream,
                                  std::string(transportText(r.transport)),
                                  rcodeMnemonic(r.rcode),
                                  r.answer,
                                  std::to_string(r.duration),
                                  std::string(protocolText(r.protocol))};
    for (size_t i = 0; i < std::size(fields); ++i) {
        appendCsvField(out, fields[i]);
        // A comma goes between fields and a newline after the last one.
        out += i + 1 < std::size(fields) ? ',' : '\n';
    }
}

void appendJsonRow(std::string& out, const QueryLogEntry& r, bool withId) {
    out += '{';
    // The id comes first, before the fields.
    if (withId) appendJsonNumber(out, "id", r.id);
    appendJsonField(out, "time", isoTime(r.time));
    // The raw microseconds follow the text form of the time.
    appendJsonNumber(out, "time_us", r.time);
    appendJsonField(out, "client", r.clientAddress);
    appendJsonField(out, "client_name", r.clientName);
    appendJsonField(out, "group", r.group);
    appendJsonField(out, "name", r.name);
    appendJsonField(out, "type", typeMnemonic(r.type));
    appendJsonField(out, "class", classMnemonic(r.cls));
    appendJsonField(out, "verdict", verdictText(r.verdict));
    appendJsonField(out, "reason_kind", reasonKindText(r.reasonKind));
    appendJsonField(out, "reason", r.reason);
    appendJsonField(out, "upstream", r.upstream);
    appendJsonField(out, "transport", transportText(r.transport));
    appendJsonField(out, "rcode", rcodeMnemonic(r.rcode));
    appendJsonField(out, "answer", r.answer);
    appendJsonNumber(out, "duration_us", r.duration);
    appendJsonField(out, "protocol", protocolText(r.protocol));
    // Every append leaves a trailing comma; the one after protocol becomes the closing brace.
    out.back() = '}';
}

void appendJsonLine(std::string& out, const QueryLogEntry& r) {
    // The row is written without its id.
    appendJsonRow(out, r, false);
    out += '\n';
}

}  // namespace sv
