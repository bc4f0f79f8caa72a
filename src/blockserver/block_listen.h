// The block server's listen address (BlockServerListen), of the form "host:port", "[v6]:port" or ":port" (every address).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace sv {

struct BlockListenAddress {
    std::string host;  // empty: every address of the machine
    int port = 0;      // 0: any free port
};

// Errors read "address <text>: missing port in address" and the like.
Result<BlockListenAddress> parseBlockListenAddress(std::string_view text);

}  // namespace sv
