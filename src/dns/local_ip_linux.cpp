// The interface list on Linux: getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "dns/local_ip.h"

namespace sv {

LocalAddress localAddressFrom(const ifaddrs* list) {
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        const sockaddr* sa = ifa->ifa_addr;
        if (!sa) continue;
        dns::IPv4 ip;
        if (sa->sa_family == AF_INET) {
            std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        } else if (sa->sa_family == AF_INET6) {
            const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
            if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
            std::memcpy(ip.data(), a6.s6_addr + 12, 4);
        } else {
            continue;
        }
        if (ip[0] == 127) continue;
        return {ip, {}};
    }
    return {std::nullopt, Error("are you connected to the network?", ErrorKind::Network)};
}

LocalAddress localAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        int err = errno;
        return {std::nullopt, Error(std::string("route ip+net: ") + std::strerror(err), ErrorKind::Network)};
    }
    LocalAddress found = localAddressFrom(list);
    freeifaddrs(list);
    return found;
}

}  // namespace sv
