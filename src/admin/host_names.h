// Host names of the dashboard's clients: reverse look-ups (PTR) from the local names or through
// the upstream server, cached. A look-up runs on a thread of its own with a short time-out, so a page never waits
// for one: it shows the address alone until the name is known.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sv {

namespace localnames {
class LocalNamesStore;
}

class HostNames {
public:
    struct Limits {
        std::chrono::milliseconds timeout{500};
        std::chrono::seconds nameLife{3600};  // how long a found name is kept
        std::chrono::seconds noneLife{600};   // how long "no name" (or no answer) is kept
        size_t capacity = 4096;
        size_t inFlight = 4;  // look-ups at a time; further ones wait for a later refresh
    };

    // What the server's own data says of a reverse name, before any upstream is asked:
    // `answered` with `name` (empty: none), or else `server` ("host:port") to ask instead of the
    // upstream, or neither (ask the upstream).
    struct LocalPtr {
        bool answered = false;
        std::string name;
        std::string server;
    };
    using LocalLookup = std::function<LocalPtr(const std::string& reverseName)>;

    // `upstream` gives the server's address as "host:port" at the time of each look-up.
    explicit HostNames(std::function<std::string()> upstream);
    HostNames(std::function<std::string()> upstream, Limits limits, LocalLookup local = {});
    ~HostNames();
    HostNames(const HostNames&) = delete;
    HostNames& operator=(const HostNames&) = delete;

    // The cached name of `address` ("192.0.2.1", "2001:db8::1"): empty when it has none, nothing
    // while it is not known yet (a look-up is then started, if there is room for one).
    std::optional<std::string> Name(const std::string& address);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reverse names as the DNS service answers them from `store`: a local PTR (or one made from an A
// or AAAA record), none for a local zone or, with "Answer private reverse lookups locally", a
// private address, and a conditional forwarder's first plain server for its domain; so the
// dashboard sends no reverse look-up where a client's query would not go.
HostNames::LocalLookup localNamesLookup(const localnames::LocalNamesStore& store);

// "1.2.0.192.in-addr.arpa" for "192.0.2.1", nibbles under "ip6.arpa" for IPv6; empty when
// `address` is neither.
std::string reverseName(const std::string& address);

}  // namespace sv
