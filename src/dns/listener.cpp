// Client addresses as the listeners receive them.
#include "dns/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace sv {

// The port is converted from network byte order; the address octets are passed as they sit in the
// socket address. Any family other than IPv4 or IPv6 gives a default-constructed ClientAddress.
ClientAddress clientAddress(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return ClientAddress::v4(reinterpret_cast<const uint8_t*>(&in->sin_addr), ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        return ClientAddress::v6(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), ntohs(in6->sin6_port));
    }
    return {};
}

}  // namespace sv
