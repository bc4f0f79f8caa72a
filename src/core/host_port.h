// "host:port" addresses, split the way Go's net.SplitHostPort does, with the same error texts:
// the relay's upstream address and the HTTP servers' listen addresses share these rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sv {

// Splits "host:port", "[v6]:port" or ":port" (empty host) without judging the port text. The
// errors read "address <text>: <why>", <why> being "missing port in address", "missing ']' in
// address", "too many colons in address" or "unexpected '[' or ']' in address".
Error splitHostPortText(std::string_view address, std::string& host, std::string& port);

// A port is one to five decimal digits up to 65535 (no service names, no sign).
bool parsePort(std::string_view text, uint16_t& port);

// Both steps; a bad port reads "address <text>: invalid port".
Error splitHostPort(std::string_view address, std::string& host, uint16_t& port);

// A socket that takes IPv6 and IPv4 (dual stack) sees an IPv4 client as "::ffff:a.b.c.d": this
// gives "a.b.c.d" for such an address text and any other address as it is.
std::string_view unmapIPv4(std::string_view address);
// The same test on the 16 bytes of an IPv6 address: ::ffff:a.b.c.d, whose last 4 bytes are IPv4's.
bool isIPv4Mapped(const uint8_t* ipv6);

}  // namespace sv
