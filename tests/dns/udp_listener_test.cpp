// The UDP listener on its own: a burst longer than one wake-up reads is answered whole.
#include "dns/udp_listener.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <set>

#include "dns_client.h"
#include "wire_builder.h"

namespace sv {
namespace {

using dns::test::UdpClient;
using dns::test::Wire;

// More datagrams than a receiver reads in one wake-up (32 per batch, 8 batches): the rest must
// wake it again at once, not wait for a datagram that comes later.
TEST(UdpListener, ABurstLongerThanOneWakeUpIsAnsweredWhole) {
    constexpr int kClients = 4, kEach = 100;
    EventLoops loops(1, udpLoopLayout(), "unknown failure on a test thread");
    QueryHandler* none = nullptr;  // every query gets SERVFAIL: enough to count the answers
    std::atomic<bool> stopping{false};
    UdpListener listener(loops, ListenerShared{&none, &stopping});
    ASSERT_FALSE(listener.bind({net::ip::make_address("127.0.0.1"), 0}, false));
    listener.start();

    // Sent before the loop runs, so its first wake-up finds them all queued.
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<UdpClient>(listener.port()));
        for (int i = 0; i < kEach; ++i)
            clients[c]->send(Wire().header(static_cast<uint16_t>(c * kEach + i), 0x0100, 1).question("a.example", 1).b);
    }
    loops.start();

    for (int c = 0; c < kClients; ++c) {
        std::set<uint16_t> ids;
        for (int i = 0; i < kEach; ++i) {
            auto answer = clients[c]->receive(2000);
            ASSERT_TRUE(answer) << "client " << c << " got " << i << " answers of " << kEach;
            ASSERT_GE(answer->size(), dns::kHeaderSize);
            EXPECT_EQ((*answer)[3] & 0x0f, dns::kRcodeServFail);
            ids.insert(dns::get16(answer->data()));
        }
        EXPECT_EQ(ids.size(), size_t{kEach});
        EXPECT_EQ(*ids.begin(), c * kEach);
    }
    listener.stop();
    loops.stop();
}

}  // namespace
}  // namespace sv
