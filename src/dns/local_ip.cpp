// This machine's own IPv4 address, from the interface list.
#include "dns/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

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

Result<std::string> localIP() {
    LocalAddress found = localAddress();
    if (!found.address) return {{}, found.error};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, found.address->data(), text, sizeof text);
    return {text, {}};
}

LocalAddress LocalIPCache::get() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!valid_ || now - fetched_ >= maxAge_) {
        value_ = localAddress();
        fetched_ = now;
        valid_ = true;
    }
    return value_;
}

}  // namespace sv
