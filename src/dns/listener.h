// What every listener of the name server shares (internal to the DNS service).
#pragma once

#include <atomic>

#include "activity/client_address.h"
#include "dns/query_handler.h"

struct sockaddr;

namespace sv {

// Where a listener finds the registered handler and learns that the server is stopping.
struct ListenerShared {
    QueryHandler* const* handler;
    const std::atomic<bool>* stopping;
};

// The binary form of a socket address; no address for another family.
ClientAddress clientAddress(const sockaddr* sa);

}  // namespace sv
