// The block server's router, `bsMux`: "/assets/" to the asset route, every other path to the
// placeholder handler, after the redirects any path router makes ("/assets" to "/assets/",
// uncleaned paths to their clean form). Every method is routed alike.
#pragma once

#include "http/message.h"

#include "blockserver/block_handler.h"

namespace sv {

// One request through the router.
void bsMux(const BlockServerContext& ctx, BlockCounters& counters, const http::Request& req, http::Response& res);

}  // namespace sv
