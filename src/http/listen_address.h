// A server's listen address (HttpListen, BlockServerListen): "host:port", "[v6]:port" or ":port" (all interfaces).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace sv {

struct ListenAddress {
    std::string host;  // empty: every interface
    int port = 0;      // 0: any free port
};

// Fails with "listen tcp <text>: address <text>: missing port in address" and the like.
Result<ListenAddress> parseListenAddress(std::string_view text);

// "listen tcp <text>: bind: <reason>".
std::string listenFailure(std::string_view text, std::string_view reason);

}  // namespace sv
