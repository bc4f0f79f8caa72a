// Serving table entries over HTTP, with ETag revalidation.
#include "assets/asset_handlers.h"

#include <string>
#include <string_view>

#include "assets/assets.h"
#include "assets/static_body.h"
#include "core/log.h"
#include "core/text.h"

namespace sv {

namespace {

// Apply is used only by the admin route.
enum class IconRule { Apply, Skip };

void serveAsset(const http::Request& req, http::Response& res, IconRule iconRule) {
    const AssetEntry& asset = Asset(req.path);
    std::string_view contentType = asset.contentType;
    // A name not in the table gets the missing entry's "text/html", which is not empty, so only a
    // table entry without a type gets the icon type.
    if (iconRule == IconRule::Apply && contentType.empty() && endsWith(req.path, "ico"))
        contentType = "image/x-icon";

    // Any earlier Content-Encoding is erased so the response carries exactly one.
    res.headers.erase("Content-Encoding");
    res.addHeader("Content-Encoding", "gzip");
    res.addHeader("Cache-Control", "public, max-age=31536000");
    res.addHeader("ETag", std::string(asset.digest));
    // Exact text comparison: no list parsing, no weak tags, no quote stripping.
    if (req.hasHeader("If-None-Match") && req.headerValue("If-None-Match") == asset.digest) {
        // The 304 still states the content type, but it sends no body.
        res.headers.erase("Content-Type");
        res.addHeader("Content-Type", std::string(contentType));
        res.status = 304;
        return;
    }
    // A name not in the table also gets 200, with the missing entry's empty body and "text/html".
    res.status = 200;
    sendStaticBody(res, contentType, asset.data);
}

}  // namespace

void adminAssetHandler(const http::Request& req, http::Response& res) {
    serveAsset(req, res, IconRule::Apply);
}

void assetHandler(const http::Request& req, http::Response& res) {
    log::trace("Blockserv asset request: ", req.path);
    serveAsset(req, res, IconRule::Skip);
}

}  // namespace sv
