// The interface list on Windows: GetAdaptersAddresses, adapters that are up, in the system's order.
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <string>

#include "dns/local_ip.h"

namespace sv {

LocalAddress localAddress() {
    // Starts with 16 KiB. On ERROR_BUFFER_OVERFLOW, GetAdaptersAddresses writes the size it needs
    // into `size`, and the loop resizes and tries again, at most 3 times in all, since the adapter
    // list can grow between calls.
    ULONG size = 16 * 1024;
    std::string buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // This covers any other failure and also an overflow still left after the third attempt.
    if (rc != NO_ERROR) {
        return {std::nullopt, Error("route ip+net: GetAdaptersAddresses failed with error " + std::to_string(rc),
                                    ErrorKind::Network)};
    }
    // Only adapters that are operationally up and are not software loopback count. Within each
    // one, the first unicast address that ipv4Of accepts and that does not start with 127 wins.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            std::optional<dns::IPv4> ip = ipv4Of(u->Address.lpSockaddr);
            if (!ip || (*ip)[0] == 127) continue;
            return {ip, {}};
        }
    }
    return {std::nullopt, Error("are you connected to the network?", ErrorKind::Network)};
}

}  // namespace sv
