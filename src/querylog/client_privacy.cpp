// Client addresses cut to their networks.
#include "querylog/client_privacy.h"

#include <algorithm>

#include "core/host_port.h"

namespace sv {

ClientIp anonymised(const ClientIp& address) {
    ClientIp a = address;
    if (a.family == ClientIp::Family::V4) {
        a.bytes[3] = 0;
    } else if (a.family == ClientIp::Family::V6) {
        // For a mapped address (::ffff:a.b.c.d), bytes 0 to 14 are kept and byte 15 is zeroed: the
        // /24 of the IPv4 address inside. For a plain IPv6 address, bytes 0 to 6 are kept: 56
        // bits.
        std::fill(a.bytes.begin() + (isIPv4Mapped(a.bytes.data()) ? 15 : 7), a.bytes.end(), uint8_t{0});
    }
    return a;
}

ClientIp loggedAddress(const ClientIp& address, ClientLogging mode) {
    switch (mode) {
        case ClientLogging::Full: return address;
        case ClientLogging::Anonymised: return anonymised(address);
        // A default-constructed address: nothing of the client is kept.
        case ClientLogging::None: return {};
    }
    // Reached only for a mode value outside the three enumerators.
    return {};
}

}  // namespace sv
