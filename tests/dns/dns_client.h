// Test helper: a plain DNS client over UDP and TCP on loopback, with time-outs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dns/wire.h"

namespace sv::dns::test {

// Fills an IPv4 or IPv6 loopback address with the port in network order. len is set to the exact
// address size that sendto and connect need.
inline sockaddr_storage loopback(bool v6, uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

class UdpClient {
public:
    UdpClient(uint16_t port, bool v6 = false) {
        to_ = loopback(v6, port, toLen_);
        // The socket is never bound, so the kernel picks a source port at the first sendto, and
        // replies arrive on that port.
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    }
    ~UdpClient() { ::close(fd_); }
    void send(const std::vector<uint8_t>& m) {
        (void)!::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to_), toLen_);
    }
    std::optional<std::vector<uint8_t>> receive(int timeoutMs = 4000) {
        pollfd p{fd_, POLLIN, 0};
        // A time-out (0) or a poll error returns nullopt. timeoutMs is in milliseconds.
        if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        // 65535 bytes holds any UDP payload, so no datagram is cut short. The buffer is then
        // shrunk to the size actually received.
        std::vector<uint8_t> buf(65535);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    std::optional<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& m, int timeoutMs = 4000) {
        send(m);
        return receive(timeoutMs);
    }

private:
    int fd_;
    sockaddr_storage to_;
    socklen_t toLen_ = 0;
};

class TcpClient {
public:
    explicit TcpClient(uint16_t port, bool v6 = false) {
        socklen_t len = 0;
        sockaddr_storage to = loopback(v6, port, len);
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // The connect blocks until it finishes. A failure is only recorded, so callers must check
        // connected() before relying on replies.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), len) == 0;
    }
    ~TcpClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::vector<uint8_t>& m) {
        // DNS over TCP sends each message after a two-byte length prefix.
        std::vector<uint8_t> framed(2 + m.size());
        put16(framed.data(), static_cast<uint16_t>(m.size()));
        std::memcpy(framed.data() + 2, m.data(), m.size());
        (void)!::write(fd_, framed.data(), framed.size());
    }
    std::optional<std::vector<uint8_t>> receive(int timeoutMs = 4000) {
        uint8_t len[2];
        if (!readAll(len, 2, timeoutMs)) return std::nullopt;
        // The length is read first, then exactly that many bytes. A zero prefix yields an empty
        // message.
        std::vector<uint8_t> m(get16(len));
        if (!readAll(m.data(), m.size(), timeoutMs)) return std::nullopt;
        return m;
    }
    // True when the server closed the connection within the time.
    bool closedWithin(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        // EOF (0) or an error counts as closed. If data arrives instead, one byte is used up and
        // the result is false.
        return ::read(fd_, &c, 1) <= 0;
    }

private:
    // Loops because a stream read can return fewer bytes than asked for. Each poll waits the full
    // timeoutMs, so the total wait can exceed it.
    bool readAll(uint8_t* p, size_t n, int timeoutMs) {
        while (n) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, timeoutMs) <= 0) return false;
            ssize_t r = ::read(fd_, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    int fd_;
    bool connected_ = false;
};

}  // namespace sv::dns::test
