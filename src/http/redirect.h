// The redirects any path router makes before routing: "/assets" to "/assets/", and a path with
// empty, "." or ".." segments to its clean form, both with 301 and the query kept.
#pragma once

#include "http/message.h"

#include <optional>
#include <string>
#include <string_view>

namespace sv {

// Where a request for `path` (decoded) is sent with 301, without the query; nothing when it is
// served as it is.
std::optional<std::string> redirectPath(std::string_view path);

// `path` percent-encoded for a Location header (no control bytes, blanks, '?', '#' or '%' left).
std::string escapePath(std::string_view path);

// Answers 301 when the request's path needs one; true when it did.
bool redirectUncleanedPath(const http::Request& req, http::Response& res);

}  // namespace sv
