// Look-up and decompression of the embedded asset table.
#include "assets/assets.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace sv {

namespace {

// Static storage, so Asset can return a reference to it that stays valid.
constexpr AssetEntry missingAsset{"", "", missingAssetDigest, "text/html"};

}  // namespace

const AssetEntry& Asset(std::string_view name) {
    auto table = assetTable();
    // A binary search, which holds only while the table is sorted by name. The equality test is
    // still needed, because lower_bound returns the first entry not less than the name.
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const AssetEntry* e, std::string_view n) { return e->name < n; });
    if (it != table.end() && (*it)->name == name) return **it;
    return missingAsset;
}

std::string assetToString(std::string_view data) {
    z_stream z{};
    // 15 selects the largest window, and adding 16 tells zlib to expect a gzip wrapper.
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("gzip: cannot start the decompressor");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[16384];
    int rc = Z_OK;
    // Decompresses in 16 KiB chunks, appending each one, until the stream ends or an error code
    // ends the loop.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
        // Input used up before the member's end: a truncated member.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) rc = Z_DATA_ERROR;
    }
    // The decompressor is released before any throw, so a failure does not leak its state.
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: invalid or truncated data");
    return out;
}

}  // namespace sv
