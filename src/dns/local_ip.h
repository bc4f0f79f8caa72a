// This machine's own IPv4 address, which blocked answers point at.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "dns/reply.h"

struct ifaddrs;
struct sockaddr;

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

// The IPv4 address of an interface address: an IPv4 one, or an IPv6 one that maps IPv4; nothing
// for any other.
std::optional<dns::IPv4> ipv4Of(const sockaddr* sa);

// The address for the blocked answers, looked up at most once per `maxAge`: listing the
// interfaces takes several system calls, too many to repeat for every blocked query. Reading it
// takes no lock: the address sits in one atomic word, and one thread at a time refreshes it.
class LocalIPCache {
public:
    explicit LocalIPCache(std::chrono::milliseconds maxAge = std::chrono::seconds(1)) : maxAge_(maxAge) {}
    LocalAddress get();

private:
    void refresh(int64_t now);

    std::chrono::milliseconds maxAge_;
    // bit 33: looked up; bit 32: an address was found; bits 0-31: the address
    std::atomic<uint64_t> value_{0};
    std::atomic<int64_t> fetchedAt_{0};  // steady clock, ns
    std::mutex refreshMu_;
    mutable std::mutex errorMu_;
    Error error_;  // why there is no address
};

}  // namespace sv
