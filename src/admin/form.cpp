// Query-string and form-body parsing for the admin handlers.
#include "admin/form.h"

#include "http/message.h"

#include "core/text.h"

namespace sv {

namespace {

// Maps one hex digit of either case to 0 to 15, and anything else to -1, which unescape takes as a
// malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding with "+" as a blank; false on a malformed escape.
bool unescape(std::string_view in, std::string& out) {
    // Clearing makes a reused string drop text from an earlier call. Decoded text is never longer
    // than its input, so one reserve is enough. On a false return, out keeps whatever was decoded
    // before the bad escape.
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // A "%" needs two more characters. For "%4" (size 2, i 0), i + 2 is 2, which is not
            // below the size, so the escape is rejected; "%41" (size 3) passes.
            if (i + 2 >= in.size()) return false;
            int hi = hexValue(in[i + 1]);
            int lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // The two digits make one byte: "%2F" gives hi 2 and lo 15, so 0x2F. Adding 2 to i,
            // plus the loop's own step, moves past both digits.
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

bool hasBodyForm(const http::Request& req) {
    // Only these methods have their body read as a form; any other method falls straight back to
    // the query string in formValue.
    return req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

bool isUrlEncoded(const http::Request& req) {
    // The type is lowercased, cut at its first ";" and trimmed, so
    // "Application/X-WWW-Form-Urlencoded; charset=UTF-8" still matches.
    std::string type = lowerAscii(req.headerValue("Content-Type"));
    std::string_view t = trimSpace(std::string_view(type).substr(0, type.find(';')));
    return t == "application/x-www-form-urlencoded";
}

// A linear scan where the first pair with the key wins over later duplicates. A key present with
// an empty value yields "", not nullopt.
std::optional<std::string> firstValue(const FormPairs& pairs, std::string_view name) {
    for (const auto& [k, v] : pairs)
        if (k == name) return v;
    return std::nullopt;
}

// Length of the white-space character starting at text[0], 0 when there is none.
size_t leadingSpace(std::string_view t) {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    // ASCII blanks: the space and the control characters from tab to carriage return (9 to 13).
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Past the end, at() yields 0, which no test below accepts, so a sequence cut short never
    // matches and nothing is read out of range.
    auto at = [&](size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; };
    // The remaining tests recognise multi-byte UTF-8 sequences of two or three bytes by their
    // exact bytes, and return their full length so the caller strips the whole sequence.
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
    if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF) && at(2) >= 0x80)
        return 3;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

// Length of the white-space character ending the text, 0 when there is none.
size_t trailingSpace(std::string_view t) {
    // Tries suffixes of 1, 2 and 3 bytes and accepts n only if leadingSpace consumes exactly those
    // n bytes, so a multi-byte blank counts only when its whole sequence ends the text.
    for (size_t n = 1; n <= 3 && n <= t.size(); ++n)
        if (leadingSpace(t.substr(t.size() - n)) == n) return n;
    return 0;
}

}  // namespace

// Each loop repeats until no blank is left at its end, so runs of mixed blanks go. The result is a
// view into the caller's text. All-blank or empty input gives an empty view.
std::string_view trimFormSpace(std::string_view text) {
    while (size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

FormPairs parseQuery(std::string_view text) {
    FormPairs pairs;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view part = text.substr(0, amp);
        // With no "&" left, the rest is consumed and the loop ends after this part.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Whole parts are skipped: an empty one from "a=1&&b=2", or any containing ";".
        if (part.empty() || part.find(';') != std::string_view::npos) continue;
        // Without "=", the whole part is the key and the value stays ""; "=x" gives an empty key.
        size_t eq = part.find('=');
        std::string key, value;
        // A bad escape drops only this pair: "a=%zz&b=2" yields just ("b", "2").
        if (!unescape(part.substr(0, eq), key)) continue;
        if (eq != std::string_view::npos && !unescape(part.substr(eq + 1), value)) continue;
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

std::optional<std::string> queryValue(const http::Request& req, std::string_view name) {
    // A "#" part, which browsers never send, ends the query; a "?" within it starts none.
    if (req.target.find('#') < req.target.find('?')) return std::nullopt;
    std::string_view query = req.query();
    // Anything from a "#" on is cut before parsing.
    return firstValue(parseQuery(query.substr(0, query.find('#'))), name);
}

std::string formValue(const http::Request& req, std::string_view name) {
    if (hasBodyForm(req)) {
        // A URL-encoded body lacking the key falls through to the query string, as does a body
        // that is neither URL-encoded nor multipart.
        if (isUrlEncoded(req)) {
            if (auto v = firstValue(parseQuery(req.body), name)) return *v;
        } else if (req.isMultipartFormData()) {
            auto range = req.formParts.equal_range(std::string(name));
            // Among the parts stored under the name, parts that carry a filename are skipped, so
            // the first non-file part wins.
            for (auto it = range.first; it != range.second; ++it)
                if (it->second.filename.empty()) return it->second.content;
        }
    }
    // The query string is the last resort; absent there too, the result is "".
    return queryValue(req, name).value_or(std::string());
}

}  // namespace sv
