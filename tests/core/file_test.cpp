// File helpers: whole reads, status checks and crash-safe replacement.
#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "support/temp_dir.h"

namespace sv {
namespace {

using sv::testing::readAll;
using sv::testing::TempDir;

// Keeps only the permission bits (07777 masks off the file-type bits), so results compare directly
// with modes such as 0600. A failed stat leaves the zeroed struct and gives 0.
unsigned modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Counts every entry, files and subdirectories alike, so a test can show that a save left nothing
// beside its target.
size_t entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// A missing path gives NotFound from both readFile and statPath, even when a parent part of the
// path is missing. The message names the operation, the path and the system's text.
TEST(File, ReadAndStatReportMissingFilesAsNotFound) {
    TempDir dir;
    Result<std::string> r = readFile(dir / "missing");
    EXPECT_TRUE(r.error.is(ErrorKind::NotFound));
    EXPECT_EQ(r.error.message(), "open " + (dir / "missing") + ": No such file or directory");
    EXPECT_TRUE(statPath(dir / "missing/below").is(ErrorKind::NotFound));
    EXPECT_FALSE(statPath(dir.path()));
    EXPECT_TRUE(isDirectory(dir.path()));

    // The embedded NUL and the 0xff byte show that reading is byte-exact and does not stop at a
    // zero.
    std::string bytes("a\0b\xff", 4);
    dir.write("f", bytes);
    EXPECT_EQ(readFile(dir / "f").value, bytes);
    EXPECT_FALSE(isDirectory(dir / "f"));
    EXPECT_TRUE(readFile(dir.path()).error) << "a directory is not a file";
}

TEST(File, ReadsLargeFilesInPiecesAndStopsWhenAsked) {
    TempDir dir;
    std::string bytes;
    // Decimal numbers, one per line, until there are at least 200000 bytes, which is enough that
    // the reader must deliver more than one piece.
    for (int i = 0; bytes.size() < 200000; ++i) bytes += std::to_string(i) + '\n';
    const std::string path = dir.write("big", bytes);

    Result<InputFile> file = InputFile::open(path);
    ASSERT_FALSE(file.error);
    EXPECT_EQ(file.value.size(), bytes.size());
    std::string got;
    size_t pieces = 0;
    EXPECT_FALSE(file.value.readInPieces([&](std::string_view piece) {
        got.append(piece);
        ++pieces;
        return Error();
    }));
    EXPECT_EQ(got, bytes);
    EXPECT_GT(pieces, 1u);

    // Error::eof() from the handler ends the reading with no error; any other error is returned.
    pieces = 0;
    // The handler returns eof on its second call, so reading stops after exactly two pieces and
    // reports no error.
    EXPECT_FALSE(readFileInPieces(path, [&](std::string_view) { return ++pieces == 2 ? Error::eof() : Error(); }));
    EXPECT_EQ(pieces, 2u);
    EXPECT_EQ(readFileInPieces(path, [](std::string_view) { return Error("full"); }).message(), "full");
    EXPECT_TRUE(readFileInPieces(dir / "missing", [](std::string_view) { return Error(); }).is(ErrorKind::NotFound));
}

TEST(File, AtomicWriteReplacesWholeAndKeepsTheOldMode) {
    TempDir dir;
    const std::string path = dir / "settings.dat";
    // The explicit 0600 applies to a new file. The second save passes no mode and must keep the
    // 0640 set between the two saves.
    ASSERT_FALSE(writeFileAtomic(path, "first", 0600));
    EXPECT_EQ(readAll(path), "first");
    EXPECT_EQ(modeOf(path), 0600u);

    ::chmod(path.c_str(), 0640);
    ASSERT_FALSE(writeFileAtomic(path, "second, longer"));
    EXPECT_EQ(readAll(path), "second, longer");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file may be left behind";
}

TEST(File, FailedAtomicWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.write("list.dat", "old content");
    // A directory where the file should be cannot be renamed over.
    std::filesystem::create_directory(dir / "blocked.dat");
    Error e = writeFileAtomic(dir / "blocked.dat", "new");
    EXPECT_TRUE(e);
    EXPECT_EQ(readAll(path), "old content");
    // The two entries are list.dat and the blocking directory, so the failed save took its
    // temporary file away with it.
    EXPECT_EQ(entries(dir.path()), 2u);

    // A missing parent directory makes the save fail as well.
    EXPECT_TRUE(writeFileAtomic(dir / "no/such/dir/file", "x"));
}

TEST(File, StaleTemporaryFilesOfOurSavesAreRemovedAndNothingElse) {
    TempDir dir;
    // These names must be removed: a listed base name, then ".tmp-", then exactly six letters or
    // digits in mixed case.
    const std::vector<std::string> ours = {"settings.dat.tmp-a1B2c3", "profile.dat.tmp-ZZZZZZ", "session.key.tmp-000000"};
    // Each near miss differs in one way: the plain file, five or seven suffix characters, an
    // underscore, an unlisted base, a prefix before the base, another word than tmp, or a kept
    // damaged copy.
    const std::vector<std::string> others = {
        "settings.dat",           "settings.dat.tmp-a1B2c",  "settings.dat.tmp-a1B2c3d", "settings.dat.tmp-a1B2_3",
        "notes.txt.tmp-a1B2c3",   "xsettings.dat.tmp-a1B2c3", "settings.dat.part-a1B2c3", "settings.dat.damaged-x",
    };
    for (const auto& name : ours) dir.write(name, "partial");
    for (const auto& name : others) dir.write(name, "keep");
    std::filesystem::create_directory(dir / "exceptions.dat.tmp-abcdef");  // not a file we wrote

    std::vector<std::string> removed =
        removeStaleTempFiles(dir.path(), {"settings.dat", "profile.dat", "session.key", "exceptions.dat"});
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> want;
    for (const auto& name : ours) want.push_back(dir / name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    for (const auto& name : others) EXPECT_EQ(readAll(dir / name), "keep") << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "exceptions.dat.tmp-abcdef"));
    // Only the eight kept files and the matching directory remain, because a directory is not
    // removed even when its name fits.
    EXPECT_EQ(entries(dir.path()), others.size() + 1);
    // A missing directory gives an empty list, not a failure.
    EXPECT_TRUE(removeStaleTempFiles(dir.path() + "/missing", {"settings.dat"}).empty());
}

TEST(File, DamagedFilesAreKeptUnderNewNamesThatNeverCollide) {
    TempDir dir;
    std::vector<std::string> kept;
    for (int round = 0; round < 3; ++round) {
        const std::string path = dir.write("settings.dat", "damaged " + std::to_string(round));
        // The error passed in is the reason for keeping the file. The returned path is where the
        // content now lives.
        Result<std::string> r = keepDamagedFile(path, Error("EOF"));
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(readAll(r.value), "damaged " + std::to_string(round));
        // The new name is the old one plus ".damaged-", eight digits, "T", six digits and "Z",
        // with an optional "-N" when that name is taken.
        EXPECT_TRUE(std::regex_search(r.value, std::regex(R"(/settings\.dat\.damaged-\d{8}T\d{6}Z(-\d+)?$)")))
            << r.value;
        kept.push_back(r.value);
    }
    // Three within a second or two: the later ones get "-2", "-3" rather than replacing one.
    EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), 3u);
    Result<std::string> missing = keepDamagedFile(dir / "gone.dat", Error("EOF"));
    // A source that does not exist gives NotFound instead of a new name.
    EXPECT_TRUE(missing.error.is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace sv
