// Text helpers: lexical path joining and cleaning, trimming, the time layouts, durations.
#include "core/text.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_env.h"

namespace sv {
namespace {

// Empty elements are skipped, so a leading "" does not make the path absolute, and all-empty input
// gives "" rather than ".". A backslash is an ordinary character. ".." above the root is dropped
// for rooted paths ("/.." then "b" gives "/b") but kept for relative ones ("a", "../../b" gives
// "../b").
TEST(Text, JoinPathDropsEmptyElementsAndCleansLexically) {
    struct Case {
        std::initializer_list<std::string_view> elements;
        std::string want;
    };
    const Case cases[] = {
        {{"C:", "ProgramData", "Kalnor", "Sorvanta"}, "C:/ProgramData/Kalnor/Sorvanta"},
        {{"", "ProgramData", "Kalnor", "Sorvanta"}, "ProgramData/Kalnor/Sorvanta"},
        {{"C:/ProgramData/Kalnor/Sorvanta", "data"}, "C:/ProgramData/Kalnor/Sorvanta/data"},
        {{"D:\\lists", "profile.dat"}, "D:\\lists/profile.dat"},
        {{"", "profile.dat"}, "profile.dat"},
        {{"", ""}, ""},
        {{"/tmp/x/", "data"}, "/tmp/x/data"},
        {{"a//b/./c/..", "d"}, "a/b/d"},
        {{"/", "x"}, "/x"},
        {{"../a", "b"}, "../a/b"},
        {{"a", "../../b"}, "../b"},
        {{"/..", "b"}, "/b"},
    };
    for (const Case& c : cases) EXPECT_EQ(joinPath(c.elements), c.want);
}

TEST(Text, CleanPathCases) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "."}, {".", "."}, {"/", "/"}, {"a/", "a"}, {"./a", "a"}, {"a/..", "."}, {"a/../..", ".."},
        {"//a//b//", "/a/b"}, {"/../a", "/a"}, {"a\\b/../c", "c"},
    };
    // "a\\b/../c" gives "c" because "a\\b" is a single element that ".." removes.
    for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Text, CaseAndSpace) {
    // Only A to Z change. The multibyte "Ä" is left as it is.
    EXPECT_EQ(lowerAscii("RelayNameServer-ÄB"), "relaynameserver-Äb");
    EXPECT_EQ(trimSpace(" \t\r\n x y \v\f"), "x y");
    EXPECT_EQ(trimSpace("   "), "");
}

// Below one second the largest fitting unit is used (ns, µs, ms). From one second up, hours,
// minutes and seconds are written, and lower units stay once a higher one appears ("5m0s").
// Fractions lose trailing zeros ("1.5s").
TEST(Text, DurationsInGoStyle) {
    using namespace std::chrono;
    const std::pair<nanoseconds, std::string> cases[] = {
        {0ns, "0s"},           {999ns, "999ns"},      {1500ns, "1.5µs"},   {15ms, "15ms"},
        {1500ms, "1.5s"},      {5min, "5m0s"},        {1h, "1h0m0s"},      {1h + 2min + 3500ms, "1h2m3.5s"},
        {-15ms, "-15ms"},      {61s, "1m1s"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
}

TEST(Text, TimeLayoutsInLocalTime) {
    // The zone is fixed so the expected CET and CEST texts do not depend on the machine's zone.
    testing::ScopedEnv tz("TZ", "Europe/Berlin");
    std::tm tm{};
    tm.tm_year = 2016 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 3;
    tm.tm_isdst = -1;
    TimePoint t = Clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(formatDisplayTime(t), "Mar 7, 2016 09:05:03 CET");
    // A half second shows as ".5" with trailing zeros dropped. With no fraction, no fraction part
    // is shown at all.
    EXPECT_EQ(formatStatusTime(t + std::chrono::milliseconds(500)), "2016-03-07 09:05:03.5 +0100 CET");
    EXPECT_EQ(formatStatusTime(t), "2016-03-07 09:05:03 +0100 CET");
    tm.tm_mon = 6;
    tm.tm_isdst = -1;
    EXPECT_EQ(formatDisplayTime(Clock::from_time_t(std::mktime(&tm))), "Jul 7, 2016 09:05:03 CEST");
}

}  // namespace
}  // namespace sv
