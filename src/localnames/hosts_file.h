// Hosts files ("/etc/hosts" style): an address, then one or more names, per line; "#" starts a
// comment. Each address/name pair becomes an A or AAAA record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "localnames/records.h"

namespace sv::localnames {

struct HostsParse {
    std::vector<LocalRecord> records;  // in file order, each pair once
    std::vector<std::string> problems;  // "line 7: fe80::1%lo0 is not an IPv4 or IPv6 address"
    size_t badPairs = 0;                // pairs left out (problems lists the first few)
};

HostsParse parseHosts(std::string_view text, uint32_t ttl = kDefaultTtl);

}  // namespace sv::localnames
