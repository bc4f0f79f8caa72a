// The interface list on Linux: getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "dns/local_ip.h"

namespace sv {

// Walks the list in the platform's order and returns the first match, so a null or empty list
// gives the network error. Addresses starting with 127 are skipped even on interfaces not flagged
// as loopback.
LocalAddress localAddressFrom(const ifaddrs* list) {
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        std::optional<dns::IPv4> ip = ipv4Of(ifa->ifa_addr);
        if (!ip || (*ip)[0] == 127) continue;
        return {ip, {}};
    }
    return {std::nullopt, Error("are you connected to the network?", ErrorKind::Network)};
}

LocalAddress localAddress() {
    ifaddrs* list = nullptr;
    // errno is saved at once, before any other call can change it.
    if (getifaddrs(&list) != 0) {
        int err = errno;
        return {std::nullopt, Error(std::string("route ip+net: ") + std::strerror(err), ErrorKind::Network)};
    }
    LocalAddress found = localAddressFrom(list);
    // `found` holds its own copy of the address, not a pointer into the list, so the list can be
    // freed before returning.
    freeifaddrs(list);
    return found;
}

}  // namespace sv
