// Who holds a port: the program behind a listener's "address already in use", named in its error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv {

enum class PortTransport { Udp, Tcp };

// A process that holds a port; the name is empty when the system does not tell it, the pid 0 when
// it does not know the owner at all (Wine, for TCP listeners).
struct PortOwner {
    uint32_t pid = 0;
    std::string name;
};

// The kind of a failed bind's system error code (errno, or a WSA code on Windows):
// AddressInUse, AccessDenied, or Network for anything else.
ErrorKind bindErrorKind(int systemError);

// The inodes of the sockets in the text of /proc/net/udp, udp6, tcp or tcp6 whose local port is
// `port`: every UDP socket, and the TCP sockets that listen or are bound without a connection.
std::vector<uint64_t> socketInodesOnPort(std::string_view procNetText, uint16_t port, PortTransport transport);

// The processes that hold `port` over `transport`, IPv4 and IPv6, this process included. Best
// effort: on Linux a process the system will not tell about (no permission) is left out.
std::vector<PortOwner> findPortOwners(PortTransport transport, uint16_t port);

uint32_t currentProcessId();

// "port 53 is in use by another program (dnsmasq, pid 1234)", or without the parenthesis when no
// owner but `self` is known.
std::string portInUseText(uint16_t port, const std::vector<PortOwner>& owners, uint32_t self);

// The error of a listener that could not bind `port`. Where the port is taken, its text says so
// and names the program where the system can tell; any other error comes back as it is.
Error explainBindFailure(Error error, PortTransport transport, uint16_t port);

}  // namespace sv
