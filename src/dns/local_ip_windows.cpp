// The interface list on Windows: GetAdaptersAddresses, adapters that are up, in the system's order.
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "dns/local_ip.h"

namespace sv {

LocalAddress localAddress() {
    ULONG size = 16 * 1024;
    std::string buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) {
        return {std::nullopt, Error("route ip+net: GetAdaptersAddresses failed with error " + std::to_string(rc),
                                    ErrorKind::Network)};
    }
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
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
    }
    return {std::nullopt, Error("are you connected to the network?", ErrorKind::Network)};
}

}  // namespace sv
