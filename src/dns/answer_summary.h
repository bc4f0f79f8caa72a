// A short text of what an answer says, for the query log: the CNAME it starts with and its first
// addresses, read straight from the wire into the caller's buffer.
#pragma once

#include <cstddef>
#include <string_view>

#include "dns/wire.h"

namespace sv::dns {

// "cdn.example.net 192.0.2.1 2001:db8::1": the target of a leading CNAME (without its final
// dot), then the A and AAAA records of the answer section, blank-separated, as many whole ones
// as fit in `capacity` bytes of `out`. Empty for an answer without such records, and for bytes
// that are not a well-formed answer. Allocates nothing.
std::string_view answerSummary(Bytes answer, char* out, size_t capacity);

}  // namespace sv::dns
