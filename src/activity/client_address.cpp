// Client addresses as text.
#include "activity/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace sv {

// The caller supplies at least four address bytes; they fill the front of bytes and the other
// twelve stay zero, so V4 readers look only at the first four.
ClientAddress ClientAddress::v4(const uint8_t* address, uint16_t port) {
    ClientAddress a;
    a.family = Family::V4;
    a.port = port;
    std::memcpy(a.bytes.data(), address, 4);
    return a;
}

ClientAddress ClientAddress::v6(const uint8_t* address, uint16_t port) {
    ClientAddress a;
    a.family = Family::V6;
    a.port = port;
    std::memcpy(a.bytes.data(), address, 16);
    return a;
}

std::string ClientAddress::text() const {
    char text[64];
    char* p = text;
    if (family == Family::V4) {
        // 48 bytes fit the longest IPv6 text (45 characters plus its terminator), so brackets,
        // colon and a five-digit port still fit the 64-byte buffer.
        inet_ntop(AF_INET, bytes.data(), p, 48);
        p += std::strlen(p);
    } else if (family == Family::V6) {
        *p++ = '[';
        inet_ntop(AF_INET6, bytes.data(), p, 48);
        p += std::strlen(p);
        *p++ = ']';
    } else {
        return "unknown";
    }
    *p++ = ':';
    // The port follows the colon as decimal digits: port 53022 gives "...:53022", port 0 gives
    // "...:0".
    p = std::to_chars(p, text + sizeof text, unsigned{port}).ptr;
    return std::string(text, p);
}

}  // namespace sv
