// Loopback ports and outside commands for the tests that drive real programs.
#pragma once

#include <sys/types.h>

#include <string>

namespace sv::testing {

// A loopback port on which both TCP and UDP can bind right now (and nothing listens); -1 when
// none was found.
int freePort();
// A loopback port where nothing answers, for "unreachable" upstreams and update services: the
// discard port, below the range freePort() hands out, so a server another test starts meanwhile
// can never take it (a free port, closed again, can be).
inline constexpr int kClosedPort = 9;

// A loopback port taken by another program: a child process of the test holds it bound over UDP
// and, with `holdTcp`, listening over TCP (IPv4), until the holder is destroyed. port() is -1 when
// none was found; the TCP port is free as well then.
class PortHolder {
public:
    explicit PortHolder(bool holdTcp = true);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    int port_ = -1;
    pid_t pid_ = -1;
};

// Runs a command line made only of the test's own fixed words and numbers; its standard output.
std::string runCommand(const std::string& command);

}  // namespace sv::testing
