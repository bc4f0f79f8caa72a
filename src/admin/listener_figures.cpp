// The listener gauge of the metrics exposition.
#include "admin/listener_figures.h"

namespace sv {

std::string listenerMetricsText(const std::vector<ListenerState>& listeners) {
    std::string out =
        "# HELP sorvanta_listener_up 1 while the listener (DNS over UDP or TCP on IPv4 or IPv6, block server, "
        "web admin) listens, 0 when it could not or has not started yet.\n"
        "# TYPE sorvanta_listener_up gauge\n";
    for (const ListenerState& l : listeners) {
        out += "sorvanta_listener_up{listener=\"";
        out += l.name;
        out += "\"} ";
        out += l.listening ? '1' : '0';
        out += '\n';
    }
    return out;
}

}  // namespace sv
