// The properties format as Java reads it: logical lines with backslash continuations, comment
// lines, a key ended by the first unescaped "=", ":" or blank, and backslash escapes.
#include <cstdint>
#include <string>
#include <vector>

#include "config/config_formats.h"
#include "core/text.h"

namespace sv {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Splits the text into logical lines: comment and blank lines dropped, leading blanks of each
// natural line removed, and a line that ends in an odd number of backslashes joined to the next.
std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t i = 0;
    std::string current;
    bool continuing = false;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i])) ++i;  // leading blanks of a natural line
        size_t start = i;
        while (i < text.size() && !isLineEnd(text[i])) ++i;
        std::string_view natural = text.substr(start, i - start);
        if (i < text.size()) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++i;
        }
        if (!continuing) {
            if (natural.empty()) continue;
            if (natural[0] == '#' || natural[0] == '!') continue;
        }
        size_t slashes = 0;
        while (slashes < natural.size() && natural[natural.size() - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 1) {
            current.append(natural.substr(0, natural.size() - 1));
            continuing = true;
            continue;
        }
        current.append(natural);
        lines.push_back(std::move(current));
        current.clear();
        continuing = false;
    }
    if (continuing) lines.push_back(std::move(current));  // a backslash at the very end
    return lines;
}

// Resolves the backslash escapes of a key or a value.
bool unescape(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\' || i + 1 == s.size()) {
            if (c != '\\') out += c;
            continue;
        }
        c = s[++i];
        switch (c) {
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (i + 4 >= s.size()) return false;
                uint32_t cp = 0;
                for (int k = 1; k <= 4; ++k) {
                    char h = s[i + k];
                    cp <<= 4;
                    if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
                    else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
                    else return false;
                }
                i += 4;
                appendUtf8(out, cp);
                break;
            }
            default: out += c;
        }
    }
    return true;
}

}  // namespace

Result<ConfigValues> parseProperties(std::string_view text) {
    Result<ConfigValues> r;
    for (const std::string& line : logicalLines(text)) {
        size_t keyEnd = 0;
        bool escaped = false;
        bool separator = false;
        size_t valueStart = line.size();
        for (; keyEnd < line.size(); ++keyEnd) {
            char c = line[keyEnd];
            if (escaped) {
                escaped = false;
                continue;
            }
            if (c == '\\') {
                escaped = true;
            } else if (c == '=' || c == ':') {
                separator = true;
                valueStart = keyEnd + 1;
                break;
            } else if (isBlank(c)) {
                valueStart = keyEnd + 1;
                break;
            }
        }
        // Blanks around the separator belong to neither side; at most one "=" or ":" after a
        // blank-ended key is the separator.
        while (valueStart < line.size()) {
            char c = line[valueStart];
            if (isBlank(c)) {
                ++valueStart;
            } else if (!separator && (c == '=' || c == ':')) {
                separator = true;
                ++valueStart;
            } else {
                break;
            }
        }
        std::string key, value;
        if (!unescape(std::string_view(line).substr(0, keyEnd), key) ||
            !unescape(std::string_view(line).substr(std::min(valueStart, line.size())), value)) {
            r.value.clear();
            r.error = Error("malformed \\uxxxx encoding in properties");
            return r;
        }
        r.value[lowerAscii(key)] = std::move(value);
    }
    return r;
}

}  // namespace sv
