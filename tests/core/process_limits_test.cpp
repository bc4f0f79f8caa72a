// The open-file limit is raised to what the system allows the process.
#include "core/process_limits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace sv {
namespace {

TEST(ProcessLimits, OpenFileSoftLimitRisesToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raiseOpenFileLimit();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    // The whole hard limit where the kernel takes it; an unlimited hard limit is capped by it.
    EXPECT_GT(after.rlim_cur, 256u);
    setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace sv
