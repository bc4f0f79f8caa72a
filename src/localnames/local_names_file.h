// The local names file in the data directory ("localnames.json"): readable JSON that a person
// can also edit, one record per line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "localnames/records.h"

namespace sv::localnames {

inline constexpr std::string_view kFileName = "localnames.json";
inline constexpr std::string_view kFileFormat = "sorvanta local names 1";

std::string encodeLocalNames(const LocalNamesData& data);

struct DecodedLocalNames {
    LocalNamesData data;                // every entry that could be read
    std::vector<std::string> problems;  // entries left out, and why
    Error fatal;                        // nothing could be read: not JSON, not this file
};

// Every entry is checked as if typed into the page; one that fails is left out and named in
// `problems`, so a hand-edited mistake costs that entry and not the file.
DecodedLocalNames decodeLocalNames(std::string_view text, const UpstreamCheck& check);

}  // namespace sv::localnames
