// The HCL subset of configuration files: top-level attributes `key = value` (quoted strings,
// numbers, booleans, lists, objects) and blocks `key "label" { ... }`, with "#", "//" and
// "/* */" comments. Lists, objects and blocks are kept as compact JSON text.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config_formats.h"
#include "core/text.h"

namespace sv {
namespace {

// Limits how deeply HCL values may nest; each list, object or block body adds one level.
constexpr int kMaxDepth = 64;

// A recursive-descent parser over a view of the text, so the text must outlive it. pos_ moves
// forward through s_. The first failure is kept in error_ and failed_ is set, after which callers
// unwind by returning false.
class HclParser {
public:
    explicit HclParser(std::string_view text) : s_(text) {}

    // Reads top-level items until the end of the text: a key, then "= value" or a block, stored
    // under the lower-cased key in its text form. A later duplicate key replaces the earlier one,
    // and port = 53 gives "port" -> "53".
    Error parseFile(ConfigValues& out) {
        for (;;) {
            skipSpaceAndComments();
            if (failed_) return error_;
            if (pos_ >= s_.size()) return {};
            std::string key;
            if (!parseKey(key)) return error_;
            nlohmann::json value;
            if (!parseItemValue(value, 0)) return error_;
            out[lowerAscii(key)] = textForm(value);
            skipSpaceAndComments();
            // Commas between top-level items are optional and skipped.
            if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
        }
    }

private:
    // Strings are stored unquoted and numbers and booleans as text, with floats in fixed notation
    // when it fits the buffer. Lists and objects become compact JSON, so [1, "a"] becomes [1,"a"].
    static std::string textForm(const nlohmann::json& v) {
        switch (v.type()) {
            case nlohmann::json::value_t::string: return v.get<std::string>();
            case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
            case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
            case nlohmann::json::value_t::number_float: {
                char buf[400];
                auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
                if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
                return std::string(buf, r.ptr);
            }
            default: return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }

    bool fail(std::string what) {
        if (!failed_) {
            size_t line = 1;
            for (size_t i = 0; i < pos_ && i < s_.size(); ++i)
                if (s_[i] == '\n') ++line;
            error_ = Error("HCL line " + std::to_string(line) + ": " + what);
            failed_ = true;
        }
        return false;
    }

    void skipSpaceAndComments() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                size_t end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) {
                    fail("unterminated comment");
                    pos_ = s_.size();
                    return;
                }
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Characters of a bare key, label or word. '.' and '-' are included, so a.b or log-level is a
    // single key, not a path.
    static bool identChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    }

    // A quoted key follows the string rules, escapes included; a bare key needs at least one
    // identifier character.
    bool parseKey(std::string& key) {
        if (pos_ < s_.size() && s_[pos_] == '"') return parseString(key);
        size_t start = pos_;
        while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
        if (pos_ == start) return fail("expected a key");
        key.assign(s_.substr(start, pos_ - start));
        return true;
    }

    // After a key: "= value", ": value" (inside objects), or labels followed by a block.
    bool parseItemValue(nlohmann::json& out, int depth) {
        skipSpaceAndComments();
        if (failed_) return false;
        // Both separators are accepted at every level, so the top level may use key: value and an
        // object may use key = value.
        if (pos_ < s_.size() && (s_[pos_] == '=' || s_[pos_] == ':')) {
            ++pos_;
            return parseValue(out, depth);
        }
        // A block: optional labels, then an object. Labels nest the object as HCL does.
        std::vector<std::string> labels;
        for (;;) {
            skipSpaceAndComments();
            if (failed_) return false;
            if (pos_ < s_.size() && s_[pos_] == '{') break;
            std::string label;
            // Anything other than a label or "{" after a key, including the end of the text, is
            // reported as a missing "=" or block.
            if (pos_ >= s_.size() || !parseKey(label)) return fail("expected \"=\" or a block");
            labels.push_back(std::move(label));
        }
        nlohmann::json body;
        if (!parseObject(body, depth + 1)) return false;
        // Each label nests the body one level deeper, wrapping from the last label outward. So
        // server "a" "b" { x = 1 } stores {"a":{"b":{"x":1}}} under "server".
        for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
            nlohmann::json wrapped = nlohmann::json::object();
            wrapped[*it] = std::move(body);
            body = std::move(wrapped);
        }
        out = std::move(body);
        return true;
    }

    bool parseValue(nlohmann::json& out, int depth) {
        // A value is a quoted string, a list, an object, a number starting with a sign or digit,
        // or the bare word true or false.
        if (depth > kMaxDepth) return fail("nested too deeply");
        skipSpaceAndComments();
        if (failed_) return false;
        if (pos_ >= s_.size()) return fail("expected a value");
        char c = s_[pos_];
        if (c == '"') {
            std::string text;
            if (!parseString(text)) return false;
            out = std::move(text);
            return true;
        }
        if (c == '[') return parseList(out, depth + 1);
        if (c == '{') return parseObject(out, depth + 1);
        if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) return parseNumber(out);
        size_t start = pos_;
        while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
        // An empty word, as when a value is missing before "}" or ",", is reported as unexpected
        // value "".
        std::string_view word = s_.substr(start, pos_ - start);
        if (word == "true") out = true;
        else if (word == "false") out = false;
        else return fail("unexpected value \"" + std::string(word) + "\"");
        return true;
    }

    // Items may be separated by commas, and a trailing comma is allowed. [1 2] fails, and a list
    // left open fails as unterminated on the next pass.
    bool parseList(nlohmann::json& out, int depth) {
        if (depth > kMaxDepth) return fail("nested too deeply");
        ++pos_;  // [
        out = nlohmann::json::array();
        for (;;) {
            skipSpaceAndComments();
            if (failed_) return false;
            if (pos_ >= s_.size()) return fail("unterminated list");
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            // A null placeholder is appended and then filled in place through back().
            out.push_back(nullptr);
            if (!parseValue(out.back(), depth)) return false;
            skipSpaceAndComments();
            if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
            else if (pos_ < s_.size() && s_[pos_] != ']') return fail("expected \",\" or \"]\"");
        }
    }

    // Members need no commas between them; each is a key followed by = value, : value or a block.
    // A repeated key overwrites the earlier member because out[key] is reused.
    bool parseObject(nlohmann::json& out, int depth) {
        if (depth > kMaxDepth) return fail("nested too deeply");
        ++pos_;  // {
        out = nlohmann::json::object();
        for (;;) {
            skipSpaceAndComments();
            if (failed_) return false;
            if (pos_ >= s_.size()) return fail("unterminated object");
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            std::string key;
            if (!parseKey(key)) return false;
            if (!parseItemValue(out[key], depth)) return false;
            skipSpaceAndComments();
            if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
        }
    }

    // The token is taken greedily: letters, digits, '.', and a sign right after e or E, as in
    // 1e-5. It is then read as a decimal or 0x hexadecimal integer, else as a decimal double.
    // Anything left over makes the whole number invalid.
    bool parseNumber(nlohmann::json& out) {
        size_t start = pos_;
        if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                    ((s_[pos_] == '-' || s_[pos_] == '+') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E'))))
            ++pos_;
        std::string_view tok = s_.substr(start, pos_ - start);
        bool negative = !tok.empty() && tok[0] == '-';
        std::string_view digits = (tok.size() && (tok[0] == '-' || tok[0] == '+')) ? tok.substr(1) : tok;
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.remove_prefix(2);
        }
        uint64_t u = 0;
        auto ri = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
        if (ri.ec == std::errc() && ri.ptr == digits.data() + digits.size() && !digits.empty()) {
            // Integers within int64_t range stay integers. -9223372036854775808 parses as u = 2^63
            // and is negated through unsigned wrap-around, while 9223372036854775808 falls through
            // to the double path.
            if (!negative && u <= static_cast<uint64_t>(INT64_MAX)) {
                out = static_cast<int64_t>(u);
                return true;
            }
            if (negative && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
                out = static_cast<int64_t>(0 - u);
                return true;
            }
        }
        // Only decimal tokens may become doubles, so a hexadecimal value wider than 64 bits fails.
        if (base == 10) {
            double d = 0;
            auto rf = std::from_chars(digits.data(), digits.data() + digits.size(), d);
            if (rf.ec == std::errc() && rf.ptr == digits.data() + digits.size() && !digits.empty()) {
                out = negative ? -d : d;
                return true;
            }
        }
        return fail("invalid number \"" + std::string(tok) + "\"");
    }

    static int hexValue(char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    }

    bool parseString(std::string& out) {
        ++pos_;  // opening quote
        out.clear();
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return true;
            if (c == '\n') return fail("newline in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'u': {
                    if (pos_ + 4 > s_.size()) return fail("invalid \\u escape");
                    uint32_t cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = hexValue(s_[pos_ + static_cast<size_t>(k)]);
                        if (h < 0) return fail("invalid \\u escape");
                        cp = cp << 4 | static_cast<uint32_t>(h);
                    }
                    pos_ += 4;
                    appendUtf8(out, cp);
                    break;
                }
                default: return fail(std::string("unknown escape \\") + e);
            }
        }
        return fail("unterminated string");
    }

    std::string_view s_;
    size_t pos_ = 0;
    bool failed_ = false;
    Error error_;
};

}  // namespace

// Partial values are cleared on failure, so a bad file contributes no keys at all.
Result<ConfigValues> parseHcl(std::string_view text) {
    Result<ConfigValues> r;
    HclParser parser(text);
    r.error = parser.parseFile(r.value);
    if (r.error) r.value.clear();
    return r;
}

}  // namespace sv
