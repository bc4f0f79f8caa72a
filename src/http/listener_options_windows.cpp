// The listening sockets' options on Windows. SO_REUSEADDR would let another program take over the
// port there; exclusive use is the way to make a second server on the same port fail. The IPv6
// wildcard takes IPv4 too.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "http/listener_options.h"

namespace sv {

void listenerOptions(intptr_t handle) {
    SOCKET sock = static_cast<SOCKET>(handle);
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    WSAPROTOCOL_INFOW info{};
    int len = sizeof info;
    if (::getsockopt(sock, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) == 0 &&
        info.iAddressFamily == AF_INET6) {
        DWORD no = 0;
        ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
    }
}

}  // namespace sv
