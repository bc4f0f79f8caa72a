// File helpers: whole reads, status checks and crash-safe replacement.
#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "temp_dir.h"

namespace sv {
namespace {

using sv::testing::readAll;
using sv::testing::TempDir;

unsigned modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

size_t entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(File, ReadAndStatReportMissingFilesAsNotFound) {
    TempDir dir;
    Result<std::string> r = readFile(dir / "missing");
    EXPECT_TRUE(r.error.is(ErrorKind::NotFound));
    EXPECT_EQ(r.error.message(), "open " + (dir / "missing") + ": No such file or directory");
    EXPECT_TRUE(statPath(dir / "missing/below").is(ErrorKind::NotFound));
    EXPECT_FALSE(statPath(dir.path()));
    EXPECT_TRUE(isDirectory(dir.path()));

    std::string bytes("a\0b\xff", 4);
    dir.write("f", bytes);
    EXPECT_EQ(readFile(dir / "f").value, bytes);
    EXPECT_FALSE(isDirectory(dir / "f"));
    EXPECT_TRUE(readFile(dir.path()).error) << "a directory is not a file";
}

TEST(File, AtomicWriteReplacesWholeAndKeepsTheOldMode) {
    TempDir dir;
    const std::string path = dir / "settings.dat";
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
    EXPECT_EQ(entries(dir.path()), 2u);

    EXPECT_TRUE(writeFileAtomic(dir / "no/such/dir/file", "x"));
}

}  // namespace
}  // namespace sv
