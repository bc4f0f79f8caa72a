// Status: the start and blocklist times, read from the blocklist file when it exists, and
// their text form.
#include "state/status.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "core/file.h"
#include "state_testing.h"
#include "support/scoped_env.h"

namespace sv {
namespace {

using namespace std::chrono;
using testing::TempDir;

// Central European Time without daylight saving, so every date renders as +0100 CET.
class StatusTest : public ::testing::Test {
protected:
    testing::ScopedEnv tz{"TZ", "CET-1"};
};

// 2016-03-01 14:05:09 CET and 2016-03-02 08:00:00.25 CET.
const TimePoint kStarted = sys_days{year{2016} / 3 / 1} + hours{13} + minutes{5} + seconds{9};
const TimePoint kUpdated = sys_days{year{2016} / 3 / 2} + hours{7} + milliseconds{250};

TEST_F(StatusTest, TextForm) {
    Status s;
    s.setTimes(kStarted, kUpdated);
    EXPECT_EQ(s.String(),
              "status[StartedTime = 2016-03-01 14:05:09 +0100 CET, "
              "BlocklistUpdated = 2016-03-02 08:00:00.25 +0100 CET]");
}

TEST_F(StatusTest, WithoutABlocklistFileTheUpdateTimeIsTheSetUpTime) {
    TempDir dir;
    Status s;
    testing::LogCapture logs;
    TimePoint before = Clock::now();
    initializeStatus(s, dir.file("blocklist.dat"));
    TimePoint after = Clock::now();
    EXPECT_GE(s.StartedTime(), before);
    EXPECT_LE(s.StartedTime(), after);
    EXPECT_GE(s.BlocklistUpdated(), before);
    EXPECT_LE(s.BlocklistUpdated(), after);
    EXPECT_TRUE(logs.has(Level::Info, "Initializing Status"));
    EXPECT_TRUE(logs.has(Level::Debug, "Check Blocklist Update: " + formatStatusTime(s.BlocklistUpdated())));
    EXPECT_TRUE(logs.has(Level::Trace, "status = " + s.String()));
    // The update time shown stands in for a file that is not there; no update ever succeeded.
    EXPECT_FALSE(s.LastSuccessfulUpdate());
    s.recordUpdateRun(false);
    EXPECT_FALSE(s.LastSuccessfulUpdate());
    s.recordUpdateRun(true);
    ASSERT_TRUE(s.LastSuccessfulUpdate());
    EXPECT_EQ(*s.LastSuccessfulUpdate(), s.LastUpdateRun()->ended);
    s.recordUpdateRun(false);  // a later failure leaves the last success as it was
    EXPECT_FALSE(s.LastUpdateRun()->succeeded);
    EXPECT_LE(*s.LastSuccessfulUpdate(), s.LastUpdateRun()->ended);
}

TEST_F(StatusTest, TheUpdateTimeIsTheBlocklistFilesModificationTime) {
    TempDir dir;
    std::string path = dir.file("blocklist.dat");
    testing::writeAll(path, "x");
    auto setMtime = [&](TimePoint t) {
        auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
        timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    setMtime(kUpdated);

    Status s;
    initializeStatus(s, path);
    EXPECT_EQ(s.BlocklistUpdated(), kUpdated);
    EXPECT_NE(s.StartedTime(), kUpdated);
    // Written by an update of an earlier run of the program: its last success.
    EXPECT_EQ(s.LastSuccessfulUpdate(), std::optional<TimePoint>(kUpdated));

    // An update run writes the file again, then refreshes.
    setMtime(kStarted);
    testing::LogCapture logs;
    EXPECT_EQ(s.BlocklistUpdated(), kUpdated);
    s.refreshBlocklistUpdated();
    EXPECT_EQ(s.BlocklistUpdated(), kStarted);
    EXPECT_TRUE(logs.has(Level::Debug, "Check Blocklist Update: 2016-03-01 14:05:09 +0100 CET"));
}

}  // namespace
}  // namespace sv
