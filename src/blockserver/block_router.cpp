// Redirects and the two routes of the block server.
#include "blockserver/block_router.h"

#include "assets/asset_handlers.h"
#include "core/log.h"
#include "core/text.h"
#include "http/redirect.h"

namespace sv {

// An exception from any route becomes status 500 rather than leaving the server's handler.
void bsMux(const BlockServerContext& ctx, BlockCounters& counters, const http::Request& req, http::Response& res) {
    try {
        // A true result means the redirect has already been written, so no route runs.
        if (redirectUncleanedPath(req, res)) return;
        if (startsWith(req.path, "/assets/")) assetHandler(req, res);
        else dummyIndexHandler(ctx, counters, req, res);
    } catch (...) {
        logUnexpected("Blockserv request");
        res.status = 500;
    }
}

}  // namespace sv
