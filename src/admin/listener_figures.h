// The listeners' states for the metrics scrape: one gauge, 1 while a listener listens, else 0.
#pragma once

#include <string>
#include <vector>

#include "state/listener_states.h"

namespace sv {

// "sorvanta_listener_up{listener="dns_udp4"} 1" and so on, with its HELP and TYPE lines.
std::string listenerMetricsText(const std::vector<ListenerState>& listeners);

}  // namespace sv
