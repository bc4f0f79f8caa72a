// Two real servers on loopback, the second following the first: a change on the primary reaches
// the follower within one interval, the follower keeps its own network settings and refuses
// changes of its own, keeps answering while the primary is stopped, and takes changes again once
// the primary is back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "dns/fake_upstream.h"
#include "support/running_server.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using testing::RunningServer;

constexpr int kInterval = 2;  // seconds between the follower's pulls

// Waits until `done` holds, at most `limit`; how long it took, or nothing.
template <class F>
std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit, F done) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        if (done()) return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

nlohmann::json followStatus(RunningServer& s) {
    httplib::Result r = s.request("GET", "/api/v1/follow");
    return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json::object();
}

TEST(FollowProgram, AFollowerKeepsThePrimarysConfigurationAndServesThroughItsAbsence) {
    dns::test::FakeUpstream upstream;
    RunningServer primary("pair-Secret", upstream.port(), "MaxRelaysInFlight=777\n");
    std::string why;
    ASSERT_TRUE(primary.start(&why)) << why;
    const std::string token = primary.makeToken("follower", "read-only");
    ASSERT_FALSE(token.empty());
    // The password set on the profile page (not only the initial one) is the pair's.
    ASSERT_EQ(primary.request("POST", "/profile/update", "password=pair-Secret&confirm_password=pair-Secret",
                              "application/x-www-form-urlencoded")->status,
              302);

    RunningServer follower("own-Secret", upstream.port(),
                           "FollowPrimary=" + primary.adminURL() + "\nFollowToken=" + token +
                               "\nFollowInterval=" + std::to_string(kInterval) + "\n");
    ASSERT_TRUE(follower.start(&why)) << why;
    // Its first pull brings the primary's password along (wrong guesses meanwhile would back off).
    ASSERT_TRUE(testing::waitForFileText(follower.root() + "/logs/sorvanta.log", "Following " + primary.adminURL() + ": took the", 20s))
        << testing::readAll(follower.root() + "/logs/sorvanta.log");
    follower.setPassword("pair-Secret");
    EXPECT_FALSE(followStatus(follower).value("lastSync", nlohmann::json()).is_null());

    // The dashboard says whom it follows; its own configuration keeps its own network.
    std::string dashboard = follower.page("/");
    EXPECT_NE(dashboard.find("following <strong class=\"follow-primary\">" + primary.adminURL()), std::string::npos);
    const std::string config = testing::readAll(follower.root() + "/config.properties");
    EXPECT_NE(config.find("MaxRelaysInFlight=777"), std::string::npos) << config;
    EXPECT_NE(config.find("HttpListen=127.0.0.1:" + std::to_string(follower.adminPort())), std::string::npos) << config;
    EXPECT_NE(config.find("FollowToken=" + token), std::string::npos) << config;

    // A change on the primary reaches the follower within one interval (and the time to take it).
    EXPECT_EQ(follower.dig("ads.example.com"), "NOERROR\nads.example.com. IN A 192.0.2.1");
    ASSERT_EQ(primary.request("POST", "/api/v1/custom-blocklist", R"({"domain": "ads.example.com"})")->status, 201);
    auto took = within(std::chrono::seconds(kInterval) + 3s, [&] { return follower.dig("ads.example.com") != "NOERROR\nads.example.com. IN A 192.0.2.1"; });
    ASSERT_TRUE(took) << "the change did not reach the follower";
    std::printf("the change reached the follower after %lld ms (interval %d s)\n", static_cast<long long>(took->count()), kInterval);
    EXPECT_EQ(follower.dig("ads.example.com"), primary.dig("ads.example.com"));

    // The follower takes no changes of its own, on its pages or its API; its follow setting stays.
    EXPECT_EQ(follower.request("POST", "/api/v1/exceptions", R"({"domain": "ads.example.com"})")->status, 409);
    httplib::Result form = follower.request("POST", "/exceptions/create", "domain=ads.example.com", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 302);
    EXPECT_EQ(follower.page("/exceptions").find("<div class=\"domain-name\">ads.example.com"), std::string::npos);
    EXPECT_NE(follower.page("/settings/edit").find("This server follows"), std::string::npos);

    // The primary stopped: the follower still answers, and says what went wrong.
    const std::string blocked = follower.dig("ads.example.com");
    primary.stop();
    ASSERT_TRUE(within(std::chrono::seconds(3 * kInterval) + 5s,
                       [&] { return !followStatus(follower).value("lastError", nlohmann::json()).is_null(); }));
    EXPECT_EQ(follower.dig("ads.example.com"), blocked) << "still answering, still blocking";
    EXPECT_NE(follower.page("/").find("Unable to reach the primary"), std::string::npos);

    // The primary back: the follower takes its changes again.
    ASSERT_TRUE(primary.start(&why)) << why;
    ASSERT_EQ(primary.request("POST", "/api/v1/exceptions", R"({"domain": "ads.example.com"})")->status, 201);
    ASSERT_TRUE(within(60s, [&] { return follower.dig("ads.example.com") == "NOERROR\nads.example.com. IN A 192.0.2.1"; }))
        << follower.request("GET", "/api/v1/follow")->body;
    EXPECT_TRUE(within(10s, [&] { return followStatus(follower).value("lastError", nlohmann::json()).is_null(); }));
}

}  // namespace
}  // namespace sv
