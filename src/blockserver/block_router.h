// The block server's router, `bsMux`: "/assets/" to the asset route, every other path to the
// placeholder handler, after the redirects any path router makes ("/assets" to "/assets/",
// uncleaned paths to their clean form). Every method is routed alike.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "blockserver/block_handler.h"

namespace sv {

// Where a request for `path` (decoded) is sent with 301 before routing, without the query;
// nothing when it is served as it is.
std::optional<std::string> redirectPath(std::string_view path);

// `path` percent-encoded for a Location header (no control bytes, blanks, '?', '#' or '%' left).
std::string escapePath(std::string_view path);

// One request through the router.
void bsMux(const BlockServerContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace sv
