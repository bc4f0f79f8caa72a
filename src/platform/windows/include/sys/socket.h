// Windows: the socket names the portable code includes by their POSIX header come from Winsock,
// and the batch calls recvmmsg / sendmmsg (one system call for many datagrams on Linux) are
// loops of single Winsock calls on a non-blocking socket.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

#ifndef MSG_TRUNC
#define MSG_TRUNC 0x0100  // the value of ws2def.h
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0  // the listener's socket is non-blocking already
#endif

struct iovec {
    void* iov_base;
    size_t iov_len;
};

struct msghdr {
    void* msg_name;
    socklen_t msg_namelen;
    iovec* msg_iov;
    size_t msg_iovlen;
    void* msg_control;
    size_t msg_controllen;
    int msg_flags;
};

struct mmsghdr {
    msghdr msg_hdr;
    unsigned msg_len;
};

// Reads what is queued, up to `n` datagrams, into the first buffer of each header; a datagram
// longer than its buffer is cut and flagged MSG_TRUNC, as on Linux.
inline int recvmmsg(SOCKET s, mmsghdr* msgs, unsigned n, int, void*) {
    unsigned got = 0;
    for (; got < n; ++got) {
        msghdr& h = msgs[got].msg_hdr;
        int fromLen = h.msg_namelen;
        int r = ::recvfrom(s, static_cast<char*>(h.msg_iov[0].iov_base), static_cast<int>(h.msg_iov[0].iov_len), 0,
                           static_cast<sockaddr*>(h.msg_name), &fromLen);
        h.msg_flags = 0;
        if (r == SOCKET_ERROR) {
            if (::WSAGetLastError() != WSAEMSGSIZE) break;
            r = static_cast<int>(h.msg_iov[0].iov_len);
            h.msg_flags = MSG_TRUNC;
        }
        h.msg_namelen = fromLen;
        msgs[got].msg_len = static_cast<unsigned>(r);
    }
    return got == 0 ? -1 : static_cast<int>(got);
}

inline int sendmmsg(SOCKET s, mmsghdr* msgs, unsigned n, int) {
    unsigned sent = 0;
    for (; sent < n; ++sent) {
        msghdr& h = msgs[sent].msg_hdr;
        int r = ::sendto(s, static_cast<const char*>(h.msg_iov[0].iov_base), static_cast<int>(h.msg_iov[0].iov_len), 0,
                         static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
        if (r == SOCKET_ERROR) break;
        msgs[sent].msg_len = static_cast<unsigned>(r);
    }
    return sent == 0 ? -1 : static_cast<int>(sent);
}
