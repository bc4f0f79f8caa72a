// Test helper: DNS over TLS on loopback in front of a FakeUpstream's scripted answers, with a
// certificate made by the openssl command for the test run.
//
//   slow.*       held back and answered after the next query's answer (answers out of order)
//   drop-once.*  the first time: the connection is closed without an answer
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "fake_upstream.h"

namespace sv::dns::test {

// A self-signed certificate for "dot.test" and 127.0.0.1, with its key, in a fresh folder.
struct TestCertificate {
    TestCertificate();
    ~TestCertificate();
    bool ok = false;
    std::string dir, cert, key;
};

class FakeTlsUpstream {
public:
    FakeTlsUpstream(FakeUpstream& answers, const TestCertificate& certificate);
    ~FakeTlsUpstream();

    uint16_t port() const { return port_; }
    int accepts() const { return accepts_.load(); }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    std::atomic<int> accepts_{0};
    std::thread thread_;
};

}  // namespace sv::dns::test
