// What a row keeps of its client, by the privacy setting.
#pragma once

#include "querylog/query_log_options.h"
#include "querylog/query_log_row.h"

namespace sv {

// The address cut to its network: IPv4 (also IPv4-mapped IPv6) to /24, IPv6 to /56.
ClientIp anonymised(const ClientIp& address);

// The address as the setting keeps it (None: no address at all).
ClientIp loggedAddress(const ClientIp& address, ClientLogging mode);

}  // namespace sv
