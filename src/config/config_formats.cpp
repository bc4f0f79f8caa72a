// JSON, TOML and YAML configuration files through their libraries, and the choice of parser by
// file extension.
#include "config/config_formats.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>
#include <toml++/toml.h>

#include "core/text.h"

namespace sv {
namespace {

// Lists and tables nested deeper than this are refused rather than walked.
constexpr int kMaxDepth = 64;

// Numbers become the shortest text that reads back as the same double, in fixed notation where
// possible. For example, 1.5 gives "1.5" and 1e-7 gives "0.0000001" rather than an exponent form.
std::string floatText(double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    // When the fixed form does not fit the buffer, the shortest general form is used instead,
    // which may have an exponent.
    if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The TOML and YAML readers both return this when a nested list or table goes past kMaxDepth.
Error tooDeep() { return Error("configuration nested too deeply"); }

// --- JSON ---

std::string jsonScalarText(const nlohmann::json& v) {
    // A top-level JSON value becomes the text the rest of the program parses: strings unquoted,
    // booleans and integers in their usual spelling, floats through floatText, and null as the
    // empty string.
    switch (v.type()) {
        case nlohmann::json::value_t::string: return v.get<std::string>();
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
        case nlohmann::json::value_t::number_float: return floatText(v.get<double>());
        case nlohmann::json::value_t::null: return "";
        // Objects and arrays become compact JSON with no indentation, and invalid UTF-8 in them is
        // replaced instead of throwing. For example, {"a": [1, 2]} stores "[1,2]" under "a".
        default: return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

Result<ConfigValues> parseJson(std::string_view text) {
    Result<ConfigValues> r;
    // With exceptions turned off, malformed input yields a discarded value rather than a throw, so
    // it becomes an ordinary error.
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) {
        r.error = Error("invalid JSON");
        return r;
    }
    if (!doc.is_object()) {
        r.error = Error("JSON configuration is not an object");
        return r;
    }
    // Keys are folded to lower case. The library keeps object members sorted in byte order, so
    // when "Port" and "port" both appear, "port" comes later and overwrites the value from "Port".
    for (auto it = doc.begin(); it != doc.end(); ++it) r.value[lowerAscii(it.key())] = jsonScalarText(it.value());
    return r;
}

// --- TOML ---

bool tomlToJson(const toml::node& node, nlohmann::json& out, int depth);

// Turns a nested TOML value into JSON so it can be stored as compact text. It returns false,
// abandoning the whole conversion, once depth passes kMaxDepth.
bool tomlToJson(const toml::node& node, nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return false;
    if (auto* t = node.as_table()) {
        out = nlohmann::json::object();
        // Nested table keys are used as written, so they keep their letter case; only top-level
        // keys are lower-cased.
        for (auto&& [k, v] : *t)
            if (!tomlToJson(v, out[std::string(k.str())], depth + 1)) return false;
        return true;
    }
    if (auto* a = node.as_array()) {
        out = nlohmann::json::array();
        for (auto&& v : *a) {
            // A placeholder element is appended first and then filled in place through back().
            // This keeps array order and avoids copying the converted subtree.
            out.push_back(nullptr);
            if (!tomlToJson(v, out.back(), depth + 1)) return false;
        }
        return true;
    }
    if (auto* s = node.as_string()) out = s->get();
    else if (auto* i = node.as_integer()) out = i->get();
    else if (auto* f = node.as_floating_point()) out = f->get();
    else if (auto* b = node.as_boolean()) out = b->get();
    else {
        // Dates, times and date-times become strings in the library's printed form; any other node
        // type leaves an empty string.
        std::ostringstream os;
        if (auto* d = node.as_date()) os << *d;
        else if (auto* tm = node.as_time()) os << *tm;
        else if (auto* dt = node.as_date_time()) os << *dt;
        out = os.str();
    }
    return true;
}

// Top-level scalars get their text form directly, with integers in decimal and floats through
// floatText. Only tables and arrays go through tomlToJson.
Result<ConfigValues> parseToml(std::string_view text) {
    Result<ConfigValues> r;
    toml::table doc;
    // toml::parse reports bad input by throwing parse_error, and its description becomes the error
    // text.
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        r.error = Error(std::string("invalid TOML: ") + std::string(e.description()));
        return r;
    }
    for (auto&& [k, v] : doc) {
        std::string value;
        if (auto* s = v.as_string()) value = s->get();
        else if (auto* i = v.as_integer()) value = std::to_string(i->get());
        else if (auto* f = v.as_floating_point()) value = floatText(f->get());
        else if (auto* b = v.as_boolean()) value = b->get() ? "true" : "false";
        else {
            nlohmann::json j;
            if (!tomlToJson(v, j, 0)) {
                r.error = tooDeep();
                return r;
            }
            // A date or time converts to a JSON string and is stored unquoted. A table or array
            // such as ports = [53, 5353] is stored as "[53,5353]".
            value = j.is_string() ? j.get<std::string>() : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        r.value[lowerAscii(k.str())] = std::move(value);
    }
    return r;
}

// --- YAML ---

// Plain (unquoted) scalars that YAML reads as booleans keep one spelling.
std::string yamlScalarText(const YAML::Node& n) {
    // Scalar() returns the raw text even for numbers, so "8080" and "1.5" pass through unchanged.
    const std::string& s = n.Scalar();
    // Only plain scalars, which carry the tag "?", are folded, so a quoted "True" keeps its case.
    // Words such as yes or on are left as written.
    if (n.Tag() == "?") {
        if (s == "true" || s == "True" || s == "TRUE") return "true";
        if (s == "false" || s == "False" || s == "FALSE") return "false";
    }
    return s;
}

// Converts a nested YAML node to JSON under the same depth limit as TOML. Every scalar becomes a
// JSON string, so the list [1, 2] is stored as ["1","2"], not [1,2] as it would be from JSON or
// TOML.
bool yamlToJson(const YAML::Node& n, nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return false;
    switch (n.Type()) {
        case YAML::NodeType::Map:
            out = nlohmann::json::object();
            for (auto it = n.begin(); it != n.end(); ++it) {
                const YAML::Node k = it->first;
                const YAML::Node v = it->second;
                // A mapping key that is not a scalar is serialised with YAML::Dump, and that text
                // becomes the JSON key.
                std::string key = k.IsScalar() ? k.Scalar() : YAML::Dump(k);
                if (!yamlToJson(v, out[key], depth + 1)) return false;
            }
            return true;
        case YAML::NodeType::Sequence:
            out = nlohmann::json::array();
            for (auto it = n.begin(); it != n.end(); ++it) {
                const YAML::Node v = *it;
                out.push_back(nullptr);
                if (!yamlToJson(v, out.back(), depth + 1)) return false;
            }
            return true;
        case YAML::NodeType::Scalar: out = yamlScalarText(n); return true;
        // Null and undefined nodes become JSON null inside the converted value.
        default: out = nullptr; return true;
    }
}

Result<ConfigValues> parseYaml(std::string_view text) {
    Result<ConfigValues> r;
    YAML::Node doc;
    try {
        // YAML::Load reads only the first document and throws on malformed input.
        doc = YAML::Load(std::string(text));
    } catch (const std::exception& e) {
        r.error = Error(std::string("invalid YAML: ") + e.what());
        return r;
    }
    if (doc.IsNull()) return r;  // an empty document sets nothing
    if (!doc.IsMap()) {
        r.error = Error("YAML configuration is not a mapping");
        return r;
    }
    // Iterating the nodes and calling Scalar() can also throw. The catch clears whatever was
    // gathered, so a failure never leaves partial values behind.
    try {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            // The iterator hands out temporaries: keep copies of the nodes (they share data).
            const YAML::Node key = it->first;
            const YAML::Node v = it->second;
            if (!key.IsScalar()) {
                r.error = Error("YAML configuration has a key that is not a scalar");
                return r;
            }
            // A null value, such as "key:" with nothing after it, is neither a scalar nor a
            // collection, so it is stored as "".
            std::string value;
            if (v.IsScalar()) {
                value = yamlScalarText(v);
            } else if (v.IsSequence() || v.IsMap()) {
                nlohmann::json j;
                if (!yamlToJson(v, j, 0)) {
                    r.error = tooDeep();
                    return r;
                }
                value = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
            r.value[lowerAscii(key.Scalar())] = std::move(value);
        }
    } catch (const std::exception& e) {
        r.error = Error(std::string("invalid YAML: ") + e.what());
        r.value.clear();
    }
    return r;
}

}  // namespace

// The extension is compared exactly, so it must already be lower case; "JSON" is reported as
// unsupported.
Result<ConfigValues> parseConfigText(std::string_view extension, std::string_view text) {
    Result<ConfigValues> r;
    try {
        if (extension == "json") r = parseJson(text);
        else if (extension == "toml") r = parseToml(text);
        else if (extension == "yaml" || extension == "yml") r = parseYaml(text);
        else if (extension == "properties" || extension == "props" || extension == "prop") r = parseProperties(text);
        else if (extension == "hcl") r = parseHcl(text);
        else r.error = Error("unsupported configuration format \"" + std::string(extension) + "\"");
    } catch (const std::exception& e) {
        // A library refusing something the parsers let through: the file is unusable as a whole.
        r.error = Error(std::string("configuration: ") + e.what());
    }
    if (r.error) r.value.clear();  // a file that fails is ignored whole
    return r;
}

}  // namespace sv

namespace sv {
namespace {

// A double-quoted string that JSON, TOML, YAML and HCL all read back unchanged.
std::string quotedText(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    static constexpr char digits[] = "0123456789abcdef";
                    out += "\\u00";
                    out += digits[u >> 4];
                    out += digits[u & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Backslash escapes for a properties key or value; `key` also escapes the separators.
std::string propertiesText(std::string_view text, bool key) {
    // Backslashes and control characters are escaped as in quotedText, with \f added. A key also
    // escapes '=', ':', spaces, and a leading '#' or '!' that would start a comment, so "a=b"
    // becomes a\=b. A value escapes only a leading space, which a reader would otherwise skip.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        auto u = static_cast<unsigned char>(c);
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\f') out += "\\f";
        else if (u < 0x20 || u == 0x7f) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[u >> 4];
            out += digits[u & 0xf];
        } else if ((key && (c == '=' || c == ':' || c == ' ' || ((c == '#' || c == '!') && i == 0))) ||
                   (!key && c == ' ' && i == 0)) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

// Tells whether a key can be written unquoted in TOML or HCL: letters, digits, '_' and '-',
// starting with a letter or '_'. So "log-level" stays bare, while "1st" and "a.b" are quoted.
bool bareKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return std::isalpha(static_cast<unsigned char>(key.front())) || key.front() == '_';
}

}  // namespace

// The extension is lower-cased here. Anything other than json, toml, hcl, yaml or yml is written
// in the properties format.
std::string writeConfigText(std::string_view extension, const ConfigValues& values,
                            const std::map<std::string, std::string>& spelling) {
    std::string ext = lowerAscii(extension);
    // Keys without a registered spelling are written in their lower-case form.
    auto name = [&](const std::string& key) {
        auto it = spelling.find(key);
        return it != spelling.end() ? it->second : key;
    };
    std::string out;
    if (ext == "json") {
        // ordered_json keeps insertion order, which is the map's sorted lower-case key order.
        // Every value is written as a JSON string, for example "DnsPort": "53", with two-space
        // indentation.
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        for (const auto& [k, v] : values) doc[name(k)] = v;
        return doc.dump(2) + "\n";
    }
    for (const auto& [k, v] : values) {
        std::string key = name(k);
        // TOML and HCL share the form key = "value". YAML quotes both key and value so that no
        // value is read back as a number, boolean or null.
        if (ext == "toml" || ext == "hcl") out += (bareKey(key) ? key : quotedText(key)) + " = " + quotedText(v) + "\n";
        else if (ext == "yaml" || ext == "yml") out += quotedText(key) + ": " + quotedText(v) + "\n";
        else out += propertiesText(key, true) + "=" + propertiesText(v, false) + "\n";
    }
    return out;
}

}  // namespace sv
