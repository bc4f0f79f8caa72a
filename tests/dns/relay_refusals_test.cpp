// Refused relays: one warning at once, then at most one per interval with the sum since the last.
#include "dns/relay_refusals.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"

namespace sv {
namespace {

using namespace std::chrono_literals;

TEST(RelayRefusals, OneLineAtOnceThenOnePerIntervalWithTheSum) {
    testing::LogCapture log;
    auto lines = [&] { return log.at(Level::Warn); };
    auto line = [](int n) {
        return "Too many relays in flight: " + std::to_string(n) +
               " queries refused with SERVFAIL since the last report (MaxRelaysInFlight 64)";
    };

    net::io_context io;
    auto work = net::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
        dns::RelayRefusals refusals(io, 64, 200ms);
        refusals.refused();
        EXPECT_EQ(lines(), std::vector<std::string>{line(1)}) << "the first refusal is reported at once";
        for (int i = 0; i < 5; ++i) refusals.refused();
        EXPECT_EQ(lines().size(), 1u) << "the rest wait for the end of the interval";
        for (int i = 0; i < 400 && lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(lines(), (std::vector<std::string>{line(1), line(5)}));

        // A quiet interval ends the reporting; the next refusal is reported at once again.
        std::this_thread::sleep_for(1200ms);
        refusals.refused();
        EXPECT_EQ(lines(), (std::vector<std::string>{line(1), line(5), line(1)}));
        EXPECT_EQ(refusals.total(), 7);
    }
    work.reset();
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace sv
