// One file of the embedded asset table.
#pragma once

#include <string_view>

namespace sv {

struct AssetEntry {
    std::string_view name;         // the URL path, "/assets/..."
    std::string_view data;         // the file as one gzip member
    std::string_view digest;       // MD5 of `data` in hex: the ETag
    std::string_view contentType;  // empty for the site icon
};

}  // namespace sv
