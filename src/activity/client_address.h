// A client's address kept in binary form, so recording a query costs no text formatting; the
// text ("192.0.2.1:53022", "[2001:db8::1]:53022") is made when a page shows it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sv {

struct ClientAddress {
    enum class Family : uint8_t { None, V4, V6 };
    Family family = Family::None;
    uint16_t port = 0;
    std::array<uint8_t, 16> bytes{};  // V4 uses the first four

    static ClientAddress v4(const uint8_t* address, uint16_t port);
    static ClientAddress v6(const uint8_t* address, uint16_t port);

    // Address, colon, port; IPv6 in square brackets; "unknown" without an address.
    std::string text() const;
};

}  // namespace sv
