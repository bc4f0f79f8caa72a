// The backup archive container: what it writes reads back the same, and what is damaged,
// truncated, oversized or unsafe is refused whole.
#include "backup/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace sv::backup {
namespace {

std::string gzipOf(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gunzipOf(std::string_view data) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// One ustar header, as another tar program would write it.
std::string header(std::string_view name, uint64_t size, char type = '0', bool goodChecksum = true) {
    char block[512] = {};
    std::memcpy(block, name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(block + 100, 8, "%07o", 0644);
    std::snprintf(block + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(block + 136, 12, "%011o", 0);
    block[156] = type;
    std::memcpy(block + 257, "ustar", 6);
    std::memcpy(block + 263, "00", 2);
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    if (!goodChecksum) sum += 1;
    std::snprintf(block + 148, 8, "%06o", sum);
    return std::string(block, 512);
}

std::string entry(std::string_view name, std::string_view body, char type = '0') {
    std::string out = header(name, body.size(), type);
    out += body;
    out.append((512 - body.size() % 512) % 512, '\0');
    return out;
}

const std::string kEnd(1024, '\0');

TEST(BackupArchive, WhatIsWrittenReadsBackTheSame) {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // Needs the prefix field: 150 characters of folders, a file name of 95.
    const std::string longName = std::string(70, 'p') + "/" + std::string(79, 'q') + "/" + std::string(91, 'n') + ".blk";
    std::vector<ArchiveFile> files = {
        {"manifest.json", "{}"}, {"settings/settings.dat", binary}, {"custom-blocklist/empty.dat", ""},
        {longName, std::string(5000, 'x')},
    };
    Result<std::string> packed = writeArchive(files, 1700000000);
    ASSERT_FALSE(packed.error) << packed.error.message();
    EXPECT_EQ(packed.value, writeArchive(files, 1700000000).value) << "the same files give the same bytes";
    Result<std::vector<ArchiveFile>> read = readArchive(packed.value);
    ASSERT_FALSE(read.error) << read.error.message();
    ASSERT_EQ(read.value.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(read.value[i].name, files[i].name);
        EXPECT_EQ(read.value[i].bytes, files[i].bytes);
    }
}

TEST(BackupArchive, NamesThatCannotBeStoredAreRefused) {
    for (const std::string& name : std::vector<std::string>{"/etc/passwd", "a/../b", "a//b", "a\\b", "", std::string(300, 'z')})
        EXPECT_TRUE(writeArchive({{name, "x"}}, 0).error) << name;
}

TEST(BackupArchive, EveryTruncationIsRefused) {
    Result<std::string> packed = writeArchive({{"manifest.json", "{}"}, {"a/b", std::string(3000, 'q')}}, 0);
    ASSERT_FALSE(packed.error);
    for (size_t length = 0; length < packed.value.size(); ++length) {
        Result<std::vector<ArchiveFile>> read = readArchive(std::string_view(packed.value).substr(0, length));
        ASSERT_TRUE(read.error) << "cut at " << length;
        EXPECT_TRUE(read.value.empty());
    }
}

TEST(BackupArchive, DamagedArchivesAreRefused) {
    const std::string good = entry("a/one", "first") + entry("a/two", "second");
    struct Case {
        const char* what;
        std::string gzipBytes;
        const char* reason;
    } cases[] = {
        {"not gzip", "plain text, not compressed", "not a gzip-compressed file"},
        {"a changed byte", [] {
             std::string g = gzipOf(entry("a/one", std::string(2000, 'k')) + kEnd);
             g[g.size() / 2] ^= 0x55;
             return g;
         }(), "damaged"},
        {"data after the stream", gzipOf(good + kEnd) + "junk", "data after the end"},
        {"no end marker", gzipOf(good), "end-of-archive marker is missing"},
        {"half an end marker", gzipOf(good + std::string(512, '\0')), "marker"},
        {"bytes after the end marker", gzipOf(good + kEnd + "trailing"), "followed by data"},
        {"bad header checksum", gzipOf(header("a/x", 1, '0', false) + std::string(512, 'x') + kEnd), "checksum"},
        {"entry longer than the data", gzipOf(header("a/x", 100000) + std::string(512, 'x') + kEnd), "longer than"},
        {"symbolic link", gzipOf(entry("a/link", "", '2') + kEnd), "not a regular file"},
        {"pax header", gzipOf(entry("a/pax", "30 path=x\n", 'x') + kEnd), "not a regular file"},
        {"absolute name", gzipOf(entry("/etc/shadow", "x") + kEnd), "unsafe name"},
        {"climbing name", gzipOf(entry("a/../../x", "x") + kEnd), "unsafe name"},
        {"same name twice", gzipOf(entry("a/one", "1") + entry("a/one", "2") + kEnd), "twice"},
        {"not ustar", [] {
             std::string h = entry("a/one", "1");
             std::memcpy(h.data() + 257, "gnutar", 6);
             return gzipOf(h + kEnd);
         }(), "checksum"},
    };
    for (const Case& c : cases) {
        Result<std::vector<ArchiveFile>> read = readArchive(c.gzipBytes);
        ASSERT_TRUE(read.error) << c.what;
        EXPECT_NE(read.error.message().find(c.reason), std::string::npos) << c.what << ": " << read.error.message();
        EXPECT_TRUE(read.value.empty()) << c.what;
    }
    // A directory entry is allowed and says nothing.
    Result<std::vector<ArchiveFile>> dirs = readArchive(gzipOf(entry("a/", "", '5') + good + kEnd));
    ASSERT_FALSE(dirs.error) << dirs.error.message();
    EXPECT_EQ(dirs.value.size(), 2u);
}

TEST(BackupArchive, LimitsBoundWhatIsUnpacked) {
    // Highly compressible: a few KiB that unpack to 4 MiB.
    Result<std::string> packed = writeArchive({{"a/zeros", std::string(4 << 20, '\0')}}, 0);
    ASSERT_FALSE(packed.error);
    EXPECT_LT(packed.value.size(), 64u * 1024);
    ArchiveLimits small;
    small.maxTotalBytes = 1 << 20;
    Result<std::vector<ArchiveFile>> read = readArchive(packed.value, small);
    ASSERT_TRUE(read.error);
    EXPECT_NE(read.error.message().find("more than"), std::string::npos);

    std::vector<ArchiveFile> many;
    for (int i = 0; i < 5; ++i) many.push_back({"a/" + std::to_string(i), "x"});
    ArchiveLimits few;
    few.maxFiles = 4;
    EXPECT_TRUE(readArchive(writeArchive(many, 0).value, few).error);
    EXPECT_FALSE(readArchive(writeArchive(many, 0).value).error);
}

TEST(BackupArchive, OtherTarProgramsHeadersAreRead) {
    // Blank-padded octal fields and the GNU "ustar  " magic.
    std::string h = header("a/gnu", 3);
    std::memcpy(h.data() + 257, "ustar  ", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    std::string tar = h + "abc" + std::string(509, '\0') + kEnd;
    Result<std::vector<ArchiveFile>> read = readArchive(gzipOf(tar));
    ASSERT_FALSE(read.error) << read.error.message();
    ASSERT_EQ(read.value.size(), 1u);
    EXPECT_EQ(read.value[0].bytes, "abc");
    EXPECT_EQ(gunzipOf(gzipOf(tar)), tar);
}

}  // namespace
}  // namespace sv::backup
