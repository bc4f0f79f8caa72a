// The two "/assets/" routes: the admin server's and the block server's. Both send the stored
// compressed bytes unchanged with `Content-Encoding: gzip`, a one-year public cache lifetime and
// the digest as an unquoted ETag; an `If-None-Match` equal to the digest byte for byte gets 304.
// The looked-up name is the percent-decoded URL path without the query string.
#pragma once

#include "http/message.h"

namespace sv {

// Admin route: the site icon, which has no stored type, goes out as "image/x-icon".
void adminAssetHandler(const http::Request& req, http::Response& res);

// Block server route: logs "Blockserv asset request: <path>" at trace level; no icon rule.
void assetHandler(const http::Request& req, http::Response& res);

}  // namespace sv
