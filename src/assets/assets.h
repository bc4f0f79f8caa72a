// The embedded web files: page templates, style sheets, scripts, the icon font and the site
// icon, each stored gzip-compressed with its digest and content type and found by URL path.
// The table is built with the program (tools/assetgen) and read-only: no locking needed.
//
// Page handlers decompress their templates by name:
//     std::string layout = assetToString(AssetsViewsLayoutsApplicationHTML.data);
// The two HTTP routes serve the compressed bytes as they are (assets/asset_handlers.h).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "assets/asset_entry.h"
#include "assets/views.h"  // generated: one AssetEntry constant per template

namespace sv {

// The digest of the missing-entry result (34 characters, unlike a real digest).
inline constexpr std::string_view missingAssetDigest = "24f535b9257f6fdf5c0ae6ea6d91e1dcab";

// The entry named `name` (exact, case-sensitive), or the missing-entry result: empty data,
// missingAssetDigest and "text/html".
const AssetEntry& Asset(std::string_view name);

// Every entry, sorted by name.
std::span<const AssetEntry* const> assetTable();

// The decompressed bytes of a gzip member of the table. The table is fixed at build time and
// always decompresses; anything else throws std::runtime_error, which the caller's catch-all
// turns into its failure answer.
std::string assetToString(std::string_view data);

// The product's 32x32 RGBA logo as PNG bytes (the block server's page placeholder; the admin
// layout shows it as a data URI). Not part of the table.
std::string_view logoPNG();

}  // namespace sv
