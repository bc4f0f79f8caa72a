// Host names of the top clients: reverse look-ups through a scripted upstream on loopback.
#include "admin/host_names.h"

#include <gtest/gtest.h>

#include <thread>

#include "../dns/fake_upstream.h"
#include "localnames/local_names_store.h"
#include "support/temp_dir.h"

namespace sv {
namespace {

// Asks until the name is known; nothing when it never is.
std::optional<std::string> settledName(HostNames& names, const std::string& address) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::optional<std::string> name = names.Name(address)) return name;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

TEST(HostNames, LooksUpThroughTheUpstreamAndKeepsTheResult) {
    dns::test::FakeUpstream upstream;
    std::string address = "127.0.0.1:" + std::to_string(upstream.port());
    HostNames::Limits limits;
    limits.timeout = std::chrono::milliseconds(200);
    HostNames names([address] { return address; }, limits);

    struct Case {
        const char* address;
        const char* name;
    } cases[] = {
        {"127.0.0.1", "host-1.lan"},  // answered
        {"127.0.0.2", ""},            // NXDOMAIN
        {"127.0.0.3", ""},            // never answered: given up after the time-out
        {"not an address", ""},       // nothing to ask
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(settledName(names, c.address), std::optional<std::string>(c.name));
    }
    // One PTR query for each real address, for its reverse name.
    std::vector<std::string> asked;
    for (const auto& q : upstream.seen()) asked.push_back(q.name);
    EXPECT_EQ(asked, (std::vector<std::string>{"1.0.0.127.in-addr.arpa.", "2.0.0.127.in-addr.arpa.",
                                               "3.0.0.127.in-addr.arpa."}));

    // Known names and known failures come from the cache.
    for (const Case& c : cases) EXPECT_EQ(names.Name(c.address), std::optional<std::string>(c.name)) << c.address;
    EXPECT_EQ(upstream.count(), 3u);
}

// With local names, a reverse name is answered as the DNS service would answer it: a local PTR,
// none for a private address (with the private reverse setting on), a covering forwarder's
// server; only other names go to the upstream.
TEST(HostNames, AskLocalNamesFirst) {
    dns::test::FakeUpstream upstream, forwarder;
    sv::testing::TempDir dir;
    localnames::LocalNamesStore store;
    store.initialize(dir / "localnames.json", "");
    Result<localnames::LocalRecord> nas = localnames::makeRecord("nas.home.arpa", "A", "", "192.168.1.10");
    ASSERT_FALSE(nas.error);
    ASSERT_FALSE(store.addRecord(nas.value));
    auto fwd = store.makeForwarder("0.0.127.in-addr.arpa", "127.0.0.1:" + std::to_string(forwarder.port()));
    ASSERT_FALSE(fwd.error) << fwd.error.message();
    ASSERT_FALSE(store.addForwarder(fwd.value));
    ASSERT_FALSE(store.setSwitches(true, true));

    std::string address = "127.0.0.1:" + std::to_string(upstream.port());
    HostNames::Limits limits;
    limits.timeout = std::chrono::milliseconds(200);
    HostNames names([address] { return address; }, limits, localNamesLookup(store));
    EXPECT_EQ(names.Name("192.168.1.10"), std::optional<std::string>("nas.home.arpa"));  // at once
    EXPECT_EQ(names.Name("192.168.7.7"), std::optional<std::string>(""));
    EXPECT_EQ(settledName(names, "127.0.0.1"), std::optional<std::string>("host-1.lan"));
    EXPECT_EQ(settledName(names, "8.8.4.4"), std::optional<std::string>(""));  // no PTR upstream
    EXPECT_EQ(forwarder.count(), 1u);
    ASSERT_EQ(upstream.count(), 1u);
    EXPECT_EQ(upstream.seen()[0].name, "4.4.8.8.in-addr.arpa.");
}

TEST(HostNames, ReverseNames) {
    EXPECT_EQ(reverseName("192.0.2.10"), "10.2.0.192.in-addr.arpa");
    EXPECT_EQ(reverseName("2001:db8::1"),
              "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
    EXPECT_EQ(reverseName("example.com"), "");
}

}  // namespace
}  // namespace sv
