// The logger: levels, message building, line format, the console fallback and rolling.
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "support/temp_dir.h"

namespace sv {
namespace {

using sv::testing::readAll;
using sv::testing::TempDir;
namespace fs = std::filesystem;

// Splits on '\n'. A trailing newline adds no empty element and empty text gives no lines, so the
// count equals the number of lines written.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Writes "message" once for each of the six levels that enabled() admits, lowest first, so the
// tags found show both the filter and the order.
void writeEveryLevel(Logger& logger) {
    for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Critical})
        if (logger.enabled(l)) logger.write(l, "message");
}

// Each level name admits itself and every level above it. "off" writes nothing, so it must not
// even create the file.
TEST(Log, MinimumLevelDecidesWhichTagsReachTheFile) {
    struct Case {
        std::string level;
        std::vector<std::string> tags;  // empty: no file at all
    };
    const Case cases[] = {
        {"trace", {"TRC", "DBG", "INF", "WRN", "ERR", "CRT"}},
        {"debug", {"DBG", "INF", "WRN", "ERR", "CRT"}},
        {"info", {"INF", "WRN", "ERR", "CRT"}},
        {"warn", {"WRN", "ERR", "CRT"}},
        {"error", {"ERR", "CRT"}},
        {"critical", {"CRT"}},
        {"off", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        TempDir dir;
        Logger logger;
        ASSERT_FALSE(logger.setup(c.level, dir / "logs"));
        writeEveryLevel(logger);
        const std::string file = dir / "logs/sorvanta.log";
        if (c.tags.empty()) {
            EXPECT_FALSE(fs::exists(file)) << "no file may be created when nothing is written";
            continue;
        }
        std::vector<std::string> got;
        // A line is a date, a time to the second, a three-letter tag in brackets and the text.
        std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[([A-Z]{3})\] message$)");
        for (const std::string& l : lines(readAll(file))) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            got.push_back(m[1]);
        }
        EXPECT_EQ(got, c.tags);
    }
}

// Earlier content is kept. A message containing a newline gets the prefix on its first line only,
// and the next line is written bare.
TEST(Log, FileIsAppendedToAndMultiLineMessagesStayWhole) {
    TempDir dir;
    dir.write("sorvanta.log", "earlier line\n");
    Logger logger;
    ASSERT_FALSE(logger.setup("info", dir.path()));
    logger.write(Level::Info, "Loading Settings");
    logger.write(Level::Info, "first\nsecond");
    std::vector<std::string> got = lines(readAll(dir / "sorvanta.log"));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "earlier line");
    EXPECT_THAT(got[1], ::testing::EndsWith(" [INF] Loading Settings"));
    EXPECT_THAT(got[2], ::testing::EndsWith(" [INF] first"));
    EXPECT_EQ(got[3], "second");
}

// Any name that does not match exactly, including other capitalisation and the empty name, is an
// error. The logger then writes every level to standard output and creates no log file.
TEST(Log, UnknownLevelNameKeepsTheFallbackForEveryLevel) {
    for (std::string name : {"INFO", "Info", "verbose", ""}) {
        SCOPED_TRACE(name);
        TempDir dir;
        Logger logger;
        Error e = logger.setup(name, dir.path());
        EXPECT_EQ(e.message(), "declared minlevel not found: " + name);
        ::testing::internal::CaptureStdout();
        writeEveryLevel(logger);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::vector<std::string> got = lines(out);
        const char* names[] = {"Trace", "Debug", "Info", "Warn", "Error", "Critical"};
        ASSERT_EQ(got.size(), 6u) << out;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(std::regex_match(got[i], std::regex(std::string(R"(^\d{19} \[)") + names[i] + R"(\] message$)")))
                << got[i];
        EXPECT_FALSE(fs::exists(dir / "sorvanta.log"));
    }
}

TEST(Log, MessagesJoinValuesWithBlanksOnlyBetweenNonTexts) {
    struct Case {
        std::string got, want;
    };
    Error err("boom");
    const Case cases[] = {
        {detail::joinValues("Version: ", "1.2.0"), "Version: 1.2.0"},
        {detail::joinValues("Result = ", true), "Result = true"},
        {detail::joinValues(1, 2, "x", 3, 4.5), "1 2x3 4.5"},
        {detail::joinValues("[config]", std::string("k"), "=", ""), "[config]k="},
        {detail::joinValues("err: ", err), "err: boom"},
        {format("%s/%d/%t/%v", "a", -7, false, err), "a/-7/false/boom"},
        {format("100%% of %s", "it"), "100% of it"},
        {format("%s and %s", "one"), "one and %!s(MISSING)"},
        {format("unexpected control request #%d", "{6 {4 7 0 0}}"), "unexpected control request #{6 {4 7 0 0}}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The tap is called only for messages that pass the level filter.
TEST(Log, TapSeesWrittenMessagesButNotFilteredOnes) {
    TempDir dir;
    Logger logger;
    ASSERT_FALSE(logger.setup("warn", dir.path()));
    std::vector<std::string> seen;
    logger.setTap([&](Level, std::string_view m) { seen.emplace_back(m); });
    logger.write(Level::Info, "dropped");
    logger.write(Level::Warn, "kept");
    EXPECT_EQ(seen, std::vector<std::string>{"kept"});
}

// Rolling: the files present before a 10 MiB log receives its next message.
TEST(Log, RollingNumbersAndKeepsFiveRolledFiles) {
    struct Case {
        std::string name;
        std::vector<std::string> before;  // extra files beside sorvanta.log
        std::set<std::string> after;      // every file in the directory afterwards
        std::string rolledTo;             // where the old log content must be
    };
    // The roll goes one above the highest number present, so gaps stay: 2 and 9 give .10. With six
    // present, .7 is made and .1 and .2 go, leaving five. Suffixes that are not numbers are
    // ignored. "+3" counts as 3, so the roll goes to .4, and "-1" stays.
    const Case cases[] = {
        {"first roll", {}, {"sorvanta.log", "sorvanta.log.1"}, "sorvanta.log.1"},
        {"gap", {"sorvanta.log.2", "sorvanta.log.9"},
         {"sorvanta.log", "sorvanta.log.2", "sorvanta.log.9", "sorvanta.log.10"}, "sorvanta.log.10"},
        {"six present",
         {"sorvanta.log.1", "sorvanta.log.2", "sorvanta.log.3", "sorvanta.log.4", "sorvanta.log.5", "sorvanta.log.6"},
         {"sorvanta.log", "sorvanta.log.3", "sorvanta.log.4", "sorvanta.log.5", "sorvanta.log.6", "sorvanta.log.7"},
         "sorvanta.log.7"},
        {"not roll numbers", {"sorvanta.log.old", "sorvanta.log.", "sorvanta.log.1x", "other.log.5"},
         {"sorvanta.log", "sorvanta.log.old", "sorvanta.log.", "sorvanta.log.1x", "other.log.5", "sorvanta.log.1"},
         "sorvanta.log.1"},
        {"signed numbers", {"sorvanta.log.+3", "sorvanta.log.-1"},
         {"sorvanta.log", "sorvanta.log.+3", "sorvanta.log.-1", "sorvanta.log.4"}, "sorvanta.log.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const std::string& f : c.before) dir.write(f, "old roll " + f);
        const std::string log = dir.write("sorvanta.log", "OLD");
        // truncate pads "OLD" with zeros to 10 MiB, so the rolled copy can be recognised by its
        // first three bytes and its size.
        ASSERT_EQ(::truncate(log.c_str(), 10485760), 0);  // exactly the limit: rolls

        Logger logger;
        ASSERT_FALSE(logger.setup("info", dir.path()));
        // This first write triggers the roll before its message goes into a fresh sorvanta.log.
        logger.write(Level::Info, "first message of the run");

        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
        EXPECT_EQ(names, c.after);
        EXPECT_EQ(fs::file_size(dir / c.rolledTo), 10485760u);
        std::ifstream rolled(dir / c.rolledTo);
        char head[4] = {};
        rolled.read(head, 3);
        EXPECT_STREQ(head, "OLD");
        EXPECT_THAT(readAll(dir / "sorvanta.log"), ::testing::MatchesRegex(".*\\[INF\\] first message of the run\n"));
    }
}

// The size is checked before a write. One byte under the limit lets this message in, pushing the
// file past 10485760, and only the next write rolls.
TEST(Log, FileJustBelowTheLimitGrowsPastItByOneLineThenRolls) {
    TempDir dir;
    const std::string log = dir.write("sorvanta.log", "");
    ASSERT_EQ(::truncate(log.c_str(), 10485759), 0);
    Logger logger;
    ASSERT_FALSE(logger.setup("info", dir.path()));
    logger.write(Level::Info, "goes into the big file");
    EXPECT_FALSE(fs::exists(dir / "sorvanta.log.1"));
    EXPECT_GT(fs::file_size(log), 10485760u);
    logger.write(Level::Info, "goes into a new file");
    EXPECT_TRUE(fs::exists(dir / "sorvanta.log.1"));
    EXPECT_THAT(readAll(log), ::testing::MatchesRegex("[^\n]*\\[INF\\] goes into a new file\n"));
}

TEST(Log, FailedRollKeepsTheOldContentAndLosesOnlyThatMessage) {
    // A log path of 4095 bytes opens, but its rolled name is too long to rename to.
    TempDir dir;
    // Nested directories of 'd' names are added until this path is 4095 bytes minus the length of
    // "/sorvanta.log", which makes the log path itself 4095 bytes.
    std::string logs = dir.path();
    const size_t want = 4095 - std::string("/sorvanta.log").size();
    while (logs.size() < want) {
        size_t room = want - logs.size();  // including the "/"
        // Full 200-byte names, but never leave a remainder too short for "/" plus a name.
        size_t name = room <= 201 ? room - 1 : (room - 201 < 2 ? 150 : 200);
        logs += '/';
        logs.append(name, 'd');
        ASSERT_TRUE(fs::create_directory(logs));
    }
    ASSERT_EQ(logs.size(), want);
    const std::string log = logs + "/sorvanta.log";
    { std::ofstream(log) << "OLD\n"; }
    ASSERT_EQ(::truncate(log.c_str(), 10485760), 0);

    Logger logger;
    ASSERT_FALSE(logger.setup("info", logs));
    ::testing::internal::CaptureStderr();
    logger.write(Level::Info, "lost");
    // The rename failure is reported on standard error. The unchanged size shows the log was not
    // cut short before the rename.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("rename "));
    EXPECT_EQ(fs::file_size(log), 10485760u) << "the old log must not be truncated";
}

// A regular file where the directory belongs lets setup succeed but makes opening fail. Each later
// write reports the full log path on standard error, and logging carries on.
TEST(Log, UnopenableFileIsReportedOnStandardErrorAndLoggingGoesOn) {
    TempDir dir;
    dir.write("blocker", "a file where the log directory should be");
    Logger logger;
    ASSERT_FALSE(logger.setup("info", dir / "blocker"));
    ::testing::internal::CaptureStderr();
    logger.write(Level::Info, "lost");
    logger.write(Level::Error, "lost too");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(dir / "blocker/sorvanta.log"));
    // Two writes give two lines, so the failure is reported on every write, not just once.
    EXPECT_EQ(lines(err).size(), 2u) << err;
}

}  // namespace
}  // namespace sv
