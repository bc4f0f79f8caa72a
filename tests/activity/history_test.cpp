// Histories: newest-first order, the limit rules, and the exact text lines.
#include "activity/history.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace sv {
namespace {

// A StackItem whose String is the fixed text it was built with, so the order checks can compare
// plain labels.
struct Text final : StackItem {
    explicit Text(std::string s) : s(std::move(s)) {}
    std::string String() const override { return s; }
    std::string s;
};

// Wraps a label as a shared const StackItem, the form in which the generic Add overload takes
// ready-made items.
std::shared_ptr<const StackItem> item(const std::string& s) { return std::make_shared<Text>(s); }

TEST(Stack, LimitRules) {
    struct Case {
        const char* name;
        int64_t limit;
        std::vector<std::string> adds;
        // The value -99 means no SetLimit call; it is never used as a real limit in the table.
        int64_t newLimit;  // applied after the adds; -99 for none
        std::vector<std::string> addsAfter;
        std::vector<std::string> want;
    };
    // Trace of "next add after lowering cuts": with limit 5 all five adds are kept, SetLimit(2)
    // keeps them, and adding F cuts the list to F and E.
    const std::vector<Case> cases = {
        {"cut to limit, newest first", 3, {"A", "B", "C", "D"}, -99, {}, {"D", "C", "B"}},
        {"lowering removes nothing", 5, {"A", "B", "C", "D", "E"}, 2, {}, {"E", "D", "C", "B", "A"}},
        {"next add after lowering cuts", 5, {"A", "B", "C", "D", "E"}, 2, {"F"}, {"F", "E"}},
        {"zero keeps nothing", 0, {"A", "B"}, -99, {}, {}},
        {"negative keeps nothing", -1, {"A"}, -99, {}, {}},
        {"raising keeps and grows", 2, {"A", "B", "C"}, 4, {"D", "E"}, {"E", "D", "C", "B"}},
    };
    // Each case checks that three views agree: the strings, Count and the size of List.
    for (const auto& c : cases) {
        Stack stack(c.limit);
        for (const auto& s : c.adds) stack.Add(item(s));
        if (c.newLimit != -99) stack.SetLimit(c.newLimit);
        for (const auto& s : c.addsAfter) stack.Add(item(s));
        EXPECT_EQ(stack.ListStrings(), c.want) << c.name;
        EXPECT_EQ(stack.Count(), static_cast<int64_t>(c.want.size())) << c.name;
        EXPECT_EQ(stack.List().size(), c.want.size()) << c.name;
    }
}

// Each thread records into a shard of its own; a page sees one newest-first list across them.
TEST(Stack, ThreadsMergeNewestFirstAndKeepTheLimit) {
    Stack stack(6);
    // Each call joins its thread before returning, so the threads run one after another; the
    // merged order comes from record times, not from which shard an item landed in.
    auto addFrom = [&](const std::string& prefix, int n) {
        std::thread([&, prefix, n] {
            for (int i = 1; i <= n; ++i) {
                stack.Add(item(prefix + std::to_string(i)));
                // The sleep gives each item a distinct time, so newest-first order across shards
                // is well defined.
                std::this_thread::sleep_for(std::chrono::microseconds(50));  // distinct times
            }
        }).join();
    };
    addFrom("a", 20);  // a ring that wrapped around several times
    addFrom("b", 3);
    stack.Add(item("main"));
    // Trace: 20 from a, 3 from b and one from main; the newest six are main, b3, b2, b1, a20, a19.
    EXPECT_EQ(stack.ListStrings(), (std::vector<std::string>{"main", "b3", "b2", "b1", "a20", "a19"}));
    stack.SetLimit(2);
    EXPECT_EQ(stack.Count(), 6) << "lowering removes nothing";
    // The first add after lowering the limit to 2 cuts the six kept items down to c1 and main.
    addFrom("c", 1);
    EXPECT_EQ(stack.ListStrings(), (std::vector<std::string>{"c1", "main"}));
    stack.SetLimit(4);
    addFrom("a", 2);
    EXPECT_EQ(stack.ListStrings(), (std::vector<std::string>{"a2", "a1", "c1", "main"}));

    // Many threads at once: every item counted once, the limit held.
    Stack busy(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&busy, t] {
            const std::string domain(1, static_cast<char>('a' + t));
            for (int i = 0; i < 500; ++i) busy.Add(static_cast<uint16_t>(i + 1), domain, {}, "", Clock::now());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(busy.Count(), 1000);
}

// Items are joined newest first with no separator, and only the newlines at the two ends of the
// result are cut: "second \n" + "\nfirst \n" becomes "second \n\nfirst ".
TEST(Stack, ListStringTrimsOnlyOuterNewlines) {
    Stack stack(10);
    EXPECT_EQ(stack.ListString(), "");
    stack.Add(item("\nfirst \n"));
    stack.Add(item("second \n"));
    EXPECT_EQ(stack.ListString(), "second \n\nfirst ");
}

class HistoryItemTest : public ::testing::Test {
protected:
    // The time zone is set for each test of the fixture, so local times print as CET.
    testing::ScopedEnv tz{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(HistoryItemTest, TextLines) {
    // 2016-03-07 08:05:03 UTC = 09:05:03 CET.
    TimePoint at = Clock::from_time_t(1457337903);
    struct Case {
        uint16_t id;
        const char* note;
        const char* want;
    };
    // An id of 0 leaves out the "(id)" part, and an empty note still leaves the space before the
    // newline.
    const std::vector<Case> cases = {
        {4660, "", "Mar 7, 2016 09:05:03 CET - [192.168.1.20:53022] (4660) ads.example.com \n"},
        {65535, "Relay Server Timeout",
         "Mar 7, 2016 09:05:03 CET - [192.168.1.20:53022] (65535) ads.example.com Relay Server Timeout\n"},
        {0, "", "Mar 7, 2016 09:05:03 CET - [192.168.1.20:53022] ads.example.com \n"},
    };
    // The same address as raw bytes, so the binary record must print the same text.
    const uint8_t v4[4] = {192, 168, 1, 20};
    for (const auto& c : cases) {
        HistoryItem h(c.id, "ads.example.com", "192.168.1.20:53022", c.note, at);
        EXPECT_EQ(h.String(), c.want);
        // A record kept with its binary address reads the same.
        Stack stack(1);
        stack.Add(c.id, "ads.example.com", ClientAddress::v4(v4, 53022), c.note, at);
        EXPECT_EQ(stack.ListStrings(), std::vector<std::string>{c.want});
    }
    // The first four bytes and a last byte of 1 give 2001:db8::1; mapped is an IPv4-mapped
    // address, which prints with a dotted tail.
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    EXPECT_EQ(ClientAddress::v6(v6, 53).text(), "[2001:db8::1]:53");
    EXPECT_EQ(ClientAddress::v6(mapped, 53).text(), "[::ffff:192.0.2.1]:53");
    EXPECT_EQ(ClientAddress{}.text(), "unknown");
    // newHistoryItem stamps the current time, checked within a five-second margin.
    auto fresh = newHistoryItem(1, "d", "s", "n");
    EXPECT_LE(std::chrono::abs(Clock::now() - fresh->createdAt), std::chrono::seconds(5));
}

TEST(Histories, InitializeAndSetLimitReachAllSix) {
    testing::LogCapture log;
    Histories h;
    // One call logs a single debug line and sets the limit on all six stacks listed below.
    initializeHistory(h, 7);
    EXPECT_EQ(log.lines(), (std::vector<std::pair<Level, std::string>>{{Level::Debug, "Initializing history"}}));
    std::vector<Stack*> all = {&h.queryHistory, &h.blockedHistory, &h.relayedHistory,
                               &h.errorHistory, &h.timeoutHistory, &h.requestHistory};
    for (Stack* s : all) EXPECT_EQ(s->GetLimit(), 7);
    setHistoryLimit(h, 3);
    for (Stack* s : all) EXPECT_EQ(s->GetLimit(), 3);
}

}  // namespace
}  // namespace sv
