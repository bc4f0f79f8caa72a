// The reverse zones of private and special address space (RFC 6303 and RFC 7793): queries for
// them only tell public resolvers the shape of the home network, so they can be answered here.
#pragma once

#include <string>
#include <vector>

#include "localnames/dns_name.h"

namespace sv::localnames {

// Every such zone, lower case without a trailing dot ("10.in-addr.arpa", "d.f.ip6.arpa", ...).
const std::vector<std::string>& privateReverseZones();

// True for a canonical name that is one of these zones.
bool isPrivateReverseZone(std::string_view canonical);

// The index of the suffix of `name` that is one of these zones (its apex), or -1.
int privateReverseApex(const NameSuffixes& name);

}  // namespace sv::localnames
