// Test helper: an upstream DNS server on loopback (UDP and TCP on one free port) whose answers
// are scripted by the first label of the question name.
//
//   nx.*       NXDOMAIN, no records        cname.*   CNAME (TTL 3600) then A (TTL 60)
//   tc.*       UDP: TC set, no records; TCP: A 192.0.2.99
//   silent.*   never answers               wrongid.* answer with another ID
//   wrongq.*   answer for another name     big.*     40 A records (more than 512 octets)
//   rcode<N>-bare.*  RCODE N with the query's ID and an empty question section
//   rcode<N>-bare-wrongid.*  the same with another ID
//   PTR N.0.0.127.in-addr.arpa: "host-N.lan."; N=2 NXDOMAIN; N=3 never answers
//   anything else: A 192.0.2.1, TTL 300
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sv::dns::test {

class FakeUpstream {
public:
    struct Seen {
        bool tcp;
        uint16_t id;
        std::string name;
    };

    FakeUpstream();  // binds and starts serving
    ~FakeUpstream();

    uint16_t port() const { return port_; }
    std::vector<Seen> seen() const;
    size_t count() const;
    // A silent upstream still sees queries but answers none, as if it had gone away.
    void setSilent(bool silent) { silent_ = silent; }
    // The scripted answer to a query (empty: no answer), also for the encrypted fronts of tests.
    std::vector<uint8_t> answer(const std::vector<uint8_t>& query, bool tcp);

private:
    void run();
    void serveTcp(int fd);

    int udp_ = -1, tcp_ = -1, wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false}, silent_{false};
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

}  // namespace sv::dns::test
