// The listening sockets' options on Linux.
#include <netinet/in.h>
#include <sys/socket.h>

#include "http/listener_options.h"

namespace sv {

// Address reuse for quick restarts, but no port sharing: a second server on the same port must
// fail instead of silently splitting the connections. The IPv6 wildcard takes IPv4 too.
void listenerOptions(intptr_t handle) {
    int sock = static_cast<int>(handle);
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
        int no = 0;
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
}

}  // namespace sv
