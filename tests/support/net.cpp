/*
 * Finds loopback ports for tests. freePort binds to port 0 so the kernel picks a port, checks that
 * UDP can bind the same number, then closes both sockets, leaving the port free but not reserved.
 * PortHolder binds and listens the same way, then forks a child that keeps the inherited sockets
 * open until it is killed; the parent closes its own copies and records only the port.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace sv::testing {

int freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address has port 0, which asks bind for any free port; getsockname then reads
        // back the port it chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(tcp);
            continue;
        }
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool ok = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(udp);
        ::close(tcp);
        // Both sockets are already closed here, so another bind can take this port before the
        // caller does.
        if (ok) return ntohs(a.sin_port);
    }
    return -1;
}

PortHolder::PortHolder(bool holdTcp) {
    for (int attempt = 0; attempt < 50 && port_ < 0; ++attempt) {
        int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ::listen(tcp, 4) == 0 &&
                  ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok) {
            pid_ = ::fork();
            if (pid_ == 0) {
                // Only what is safe after fork in a threaded process: wait to be killed.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (!holdTcp) ::close(tcp);
                for (;;) ::pause();
            }
            if (pid_ > 0) port_ = ntohs(a.sin_port);
        }
        ::close(tcp);
        ::close(udp);
        // A failed fork ends the search with port_ still -1.
        if (pid_ < 0) break;
    }
}

PortHolder::~PortHolder() {
    // There is nothing to stop when no child was forked; otherwise waitpid reaps the child after
    // the kill.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::string runCommand(const std::string& command) {
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

}  // namespace sv::testing
