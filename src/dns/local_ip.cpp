// This machine's own IPv4 address (the interface list is read in local_ip_linux.cpp /
// local_ip_windows.cpp).
#include "dns/local_ip.h"

#include <arpa/inet.h>

namespace sv {

Result<std::string> localIP() {
    LocalAddress found = localAddress();
    if (!found.address) return {{}, found.error};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, found.address->data(), text, sizeof text);
    return {text, {}};
}

LocalAddress LocalIPCache::get() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!valid_ || now - fetched_ >= maxAge_) {
        value_ = localAddress();
        fetched_ = now;
        valid_ = true;
    }
    return value_;
}

}  // namespace sv
