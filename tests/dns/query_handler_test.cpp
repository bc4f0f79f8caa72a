// The query handler on its own, with a recording response channel: the catch-all.
#include "dns/query_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "activity/history.h"
#include "activity/stats.h"
#include "config/config.h"
#include "core/log.h"
#include "dns/answer_cache.h"
#include "lists/lists.h"
#include "state/settings.h"
#include "support/log_capture.h"
#include "wire_builder.h"

namespace sv {
namespace {

class FailingChannel final : public ResponseChannel {
public:
    ClientAddress remote() const override {
        const uint8_t address[4] = {192, 0, 2, 9};
        return ClientAddress::v4(address, 5300);
    }
    ClientProtocol protocol() const override { return ClientProtocol::Udp; }
    // This exception text is expected twice: as the only error-level log message, and at the end
    // of the error history line.
    void writeMsg(dns::Bytes) override { throw std::runtime_error("the socket went away"); }
    std::shared_ptr<ResponseChannel> keep() override { return nullptr; }
};

TEST(QueryHandler, CatchAllCountsRecordsAndLogs) {
    Config config("");
    Settings settings;
    Lists lists;
    Stats stats;
    Histories histories;
    initializeHistory(histories, 10);
    AnswerCache cache(stats);
    // Putting the asked name on the custom blocklist makes the handler count a blocked query
    // before it tries to write the answer.
    ASSERT_FALSE(lists.customBlocklist.Add("ads.example.com", domainRegex));
    net::io_context io;
    QueryHandler handler(DnsContext{config, settings, lists, stats, histories, cache}, io);

    testing::LogCapture log;
    // Id 77, flags 0x0100 (recursion desired) and one question of type A (1) for the blocked name.
    auto q = dns::test::Wire().header(77, 0x0100, 1).question("ads.example.com", 1).b;
    dns::MessageView m;
    ASSERT_EQ(dns::parseMessage(dns::Bytes(q), m), dns::ParseResult::Ok);
    FailingChannel channel;
    // The test expects the channel's exception not to escape dnsHandler; the checks below read
    // what the handler recorded when it caught it.
    handler.dnsHandler(channel, m);
    const std::vector<std::string> errors = log.at(Level::Error);

    // What was counted before the failure stays; the failure adds a query error.
    EXPECT_EQ(stats.Get("Queries"), 1);
    EXPECT_EQ(stats.Get("BlockedQueries"), 1);
    EXPECT_EQ(stats.Get("QueryErrors"), 1);
    ASSERT_EQ(histories.errorHistory.Count(), 1);
    std::string line = histories.errorHistory.ListStrings()[0];
    // The history line's format is "[address:port] unknown <exception text>" after a prefix the
    // test does not pin down.
    EXPECT_TRUE(line.ends_with(" - [192.0.2.9:5300] unknown the socket went away\n")) << line;
    EXPECT_EQ(errors, std::vector<std::string>{"the socket went away"});
}

}  // namespace
}  // namespace sv
