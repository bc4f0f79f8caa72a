// Parsers of the configuration file formats: each turns a file's text into top-level keys
// (lower-cased) and the text forms of their values.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sv {

using ConfigValues = std::map<std::string, std::string>;

// The extensions searched for, in the order they are tried.
inline constexpr std::string_view configExtensions[] = {"json", "toml",       "yaml", "yml",
                                                        "properties", "props", "prop", "hcl"};

// Parses `text` in the format its file extension names. Numbers and booleans become their text
// forms ("8080", "1.5", "true"); a null becomes ""; lists and tables become compact JSON text.
Result<ConfigValues> parseConfigText(std::string_view extension, std::string_view text);

// The keys and values as a file of the format its extension names, every value written as a text
// (which the program reads the same as the number or list it came from); `spelling` gives a key's
// usual letter case (a parsed file's keys are lower case). parseConfigText of the result gives
// `values` back.
std::string writeConfigText(std::string_view extension, const ConfigValues& values,
                            const std::map<std::string, std::string>& spelling = {});

// Java-style properties: key=value, key:value or key value; "#" and "!" comment lines;
// backslash escapes and line continuations.
Result<ConfigValues> parseProperties(std::string_view text);

// The HCL attribute form: `key = value` with quoted strings, numbers, booleans, lists and
// objects; blocks `name "label" { ... }` are kept as JSON text; "#", "//" and "/* */" comments.
Result<ConfigValues> parseHcl(std::string_view text);

}  // namespace sv
