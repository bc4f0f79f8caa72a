// This machine's own IPv4 address, which blocked answers point at.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "dns/reply.h"

struct ifaddrs;

namespace sv {

struct LocalAddress {
    std::optional<dns::IPv4> address;
    Error error;  // set when there is no address
};

// The first IPv4 (or IPv4-mapped) address of an interface that is up and not a loopback, in
// the order the platform lists them; "are you connected to the network?" when there is none.
Result<std::string> localIP();
// The same choice over a given interface list.
LocalAddress localAddressFrom(const ifaddrs* list);
LocalAddress localAddress();

// The address for the blocked answers, looked up at most once per `maxAge`: listing the
// interfaces takes several system calls, too many to repeat for every blocked query.
class LocalIPCache {
public:
    explicit LocalIPCache(std::chrono::milliseconds maxAge = std::chrono::seconds(1)) : maxAge_(maxAge) {}
    LocalAddress get();

private:
    std::mutex mu_;
    std::chrono::milliseconds maxAge_;
    std::chrono::steady_clock::time_point fetched_{};
    bool valid_ = false;
    LocalAddress value_;
};

}  // namespace sv
