// This machine's own IPv4 address (the interface list is read in local_ip_linux.cpp /
// local_ip_windows.cpp).
#include "dns/local_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace sv {

Result<std::string> localIP() {
    LocalAddress found = localAddress();
    if (!found.address) return {{}, found.error};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, found.address->data(), text, sizeof text);
    return {text, {}};
}

std::optional<dns::IPv4> ipv4Of(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    dns::IPv4 ip;
    if (sa->sa_family == AF_INET) {
        std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        return ip;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries the IPv4 address in its last 4 of
        // 16 bytes. Any other IPv6 address gives nothing.
        if (!IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
        std::memcpy(ip.data(), a6.s6_addr + 12, 4);
        return ip;
    }
    return std::nullopt;
}

namespace {
// Both flags and the 32-bit address share one 64-bit word, so a reader gets the flags and the
// address from a single atomic load.
constexpr uint64_t kLookedUp = uint64_t{1} << 33;
constexpr uint64_t kFound = uint64_t{1} << 32;
}  // namespace

LocalAddress LocalIPCache::get() {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
    uint64_t value = value_.load(std::memory_order_acquire);
    // A lookup is due when none has happened yet, or when the last one is at least maxAge old.
    // maxAge is in milliseconds and `now` in nanoseconds, so the default 1000 ms becomes
    // 1'000'000'000 ns here.
    if (!(value & kLookedUp) || now - fetchedAt_.load(std::memory_order_relaxed) >= maxAge_.count() * 1'000'000) {
        refresh(now);
        // This is read again because refresh may return without looking anything up, when another
        // thread holds the lock and a value already exists.
        value = value_.load(std::memory_order_acquire);
    }
    if (value & kFound) {
        uint32_t bits = static_cast<uint32_t>(value);
        return {dns::IPv4{static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                          static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)},
                {}};
    }
    // error_ is a plain Error and not atomic, so it is read only under errorMu_.
    std::lock_guard lock(errorMu_);
    return {std::nullopt, error_};
}

void LocalIPCache::refresh(int64_t now) {
    // One thread looks the address up; the others go on with the one they have, unless there is
    // none yet.
    std::unique_lock lock(refreshMu_, std::try_to_lock);
    // When another thread is refreshing and a value exists, this caller keeps the old one. When
    // there is no value yet, it waits for the lock and checks again, since the holder has most
    // likely stored one by then.
    if (!lock.owns_lock()) {
        if (value_.load(std::memory_order_acquire) & kLookedUp) return;
        lock.lock();
        if (value_.load(std::memory_order_acquire) & kLookedUp) return;
    }
    LocalAddress found = localAddress();
    uint64_t value = kLookedUp;
    if (found.address) {
        const auto& a = *found.address;
        value |= kFound | uint64_t{a[0]} << 24 | uint64_t{a[1]} << 16 | uint64_t{a[2]} << 8 | a[3];
    } else {
        // error_ is written only on failure. After a success it keeps an old message, but kFound
        // stops get from reading it.
        std::lock_guard errorLock(errorMu_);
        error_ = found.error;
    }
    // A failed lookup is also stored (kLookedUp without kFound), so it too is repeated at most
    // once per maxAge. fetchedAt_ is written before the release store of value_.
    fetchedAt_.store(now, std::memory_order_relaxed);
    value_.store(value, std::memory_order_release);
}

}  // namespace sv
