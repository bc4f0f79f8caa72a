// The publisher: list reading, the update file, content-defined chunks, the output tree, and
// the sorvanta-publish command line.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "support/log_capture.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "fake_update_service.h"
#include "collections/list_format.h"
#include "tools/publish/publish.h"
#include "typedstream/typedstream.h"

namespace sv::publish {
namespace {

using sv::testing::TempDir;
using sv::testing::exists;
using sv::testing::readAll;
using sv::testing::record;
using sv::testing::writeAll;

// 7919 and 100003 share no factor, so `i * 7919 % 100003` differs for every i below 100003. That
// keeps all names distinct, which matters because reading a list drops duplicates. For example,
// i=1 gives host7919.ads1.example.com, and i=13 gives host2944.ads13.example.com.
std::vector<std::string> manyNames(size_t n, const std::string& tag = "") {
    std::vector<std::string> names;
    names.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        names.push_back(tag + "host" + std::to_string(i * 7919 % 100003) + ".ads" + std::to_string(i % 211) + ".example.com");
    }
    return names;
}

// Splits an update file into its names; false when it does not end on a record boundary.
bool wholeRecords(std::string_view bytes, std::vector<std::string>* names = nullptr) {
    while (!bytes.empty()) {
        if (bytes.size() < 4) return false;
        // The fourth byte is widened to uint32_t before shifting by 24, so a high bit cannot
        // overflow a signed int.
        uint32_t n = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8 |
                     static_cast<unsigned char>(bytes[2]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
        // Compared as `size - 4 < n` rather than `4 + n > size`, so a length near 2^32 cannot wrap
        // around.
        if (bytes.size() - 4 < n) return false;
        if (names) names->emplace_back(bytes.substr(4, n));
        bytes.remove_prefix(4 + n);
    }
    return true;
}

TEST(DomainListTest, ReadsNamesAndHostsLines) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
        size_t skipped;
    };
    const std::vector<Case> cases = {
        {"plain names", "ads.example.com\ntracker.example.net\n", {"ads.example.com", "tracker.example.net"}, 0},
        {"hosts lines with several names", "0.0.0.0 a.example.com b.example.com\n127.0.0.1\tc.example.com\n::1 d.example.com",
         {"a.example.com", "b.example.com", "c.example.com", "d.example.com"}, 0},
        {"comments and blank lines", "# list\n\n  # indented\nads.example.com # inline\n   \n", {"ads.example.com"}, 0},
        {"case, final dot, CRLF, BOM", "\xEF\xBB\xBF" "Ads.Example.COM.\r\nx.example.org\r\n", {"ads.example.com", "x.example.org"}, 0},
        {"localhost entries", "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
                              "255.255.255.255 broadcasthost\n127.0.0.1 localhost.localdomain\n0.0.0.0 0.0.0.0\n",
         {}, 7},
        {"invalid names and lines", "bad name here\n-a.example.com\na..b.com\nads\n1.2.3.4\nhttp://x.com/\n||x.com^\n"
                                    "a.example.com-\nok_name.example.com\n",
         {"x.com", "ok_name.example.com"}, 7},
        {"duplicates keep the first place", "b.example.com\na.example.com\nB.example.com\n0.0.0.0 a.example.com\n",
         {"b.example.com", "a.example.com"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = readDomainList(c.text);
        EXPECT_EQ(list.names, c.names);
        EXPECT_EQ(list.skipped, c.skipped);
    }
    // Repeats are counted as duplicates, apart from `skipped`.
    EXPECT_EQ(readDomainList("b.example.com\nb.example.com\n").duplicates, 1u);
    // A 64-character label is rejected and 63 is accepted, so the label limit is 63.
    EXPECT_EQ(normalizeName(std::string(64, 'a') + ".com"), "");
    EXPECT_EQ(normalizeName(std::string(63, 'a') + ".com"), std::string(63, 'a') + ".com");
}

TEST(UpdateFileTest, RecordsAreLengthPrefixedLittleEndian) {
    // The length is given explicitly because the expected bytes contain NULs: a 4-byte prefix (9)
    // plus nine name bytes makes 13.
    EXPECT_EQ(encodeUpdateFile({"a.example"}), std::string("\x09\x00\x00\x00" "a.example", 13));
    EXPECT_EQ(encodeUpdateFile({}), "");
    std::string longName(300, 'x');
    // 300 is 0x012c, stored low byte first as 2c 01 00 00.
    EXPECT_EQ(encodeUpdateFile({longName, "b"}), std::string("\x2c\x01\x00\x00", 4) + longName + record("b"));
}

TEST(ChunkingTest, ChunksJoinToTheFileAndEndOnRecords) {
    ChunkParams params{1024, 4096, 16384};
    const std::string file = encodeUpdateFile(manyNames(20000));
    auto chunks = cutChunks(file, params);
    ASSERT_GT(chunks.size(), 20u);
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
        joined.append(chunks[i]);
        EXPECT_TRUE(wholeRecords(chunks[i])) << "chunk " << i;
        // Only the final chunk may fall below `minSize`.
        if (i + 1 < chunks.size()) {
            EXPECT_GE(chunks[i].size(), params.minSize);
        }
        // The 300-byte allowance lets a chunk overshoot `maxSize` to finish the record it is in.
        EXPECT_LT(chunks[i].size(), params.maxSize + 300);
    }
    EXPECT_EQ(joined, file);
    // Sizes vary with content (not cut at fixed offsets) around the asked average.
    double average = static_cast<double>(file.size()) / static_cast<double>(chunks.size());
    EXPECT_GT(average, 2500.0);
    EXPECT_LT(average, 7000.0);
    std::set<size_t> sizes;
    for (auto c : chunks) sizes.insert(c.size());
    // More than half of the sizes are distinct, which would not happen with cuts at fixed offsets.
    EXPECT_GT(sizes.size(), chunks.size() / 2);

    EXPECT_TRUE(cutChunks("", params).empty());
    // A file shorter than `minSize` still yields one chunk.
    EXPECT_EQ(cutChunks(record("a.example"), params).size(), 1u);
    // A file cut inside a record keeps the rest in the last chunk.
    std::string odd = file + "\x05\x00";
    std::string again;
    for (auto c : cutChunks(odd, params)) again.append(c);
    EXPECT_EQ(again, odd);
}

// How many chunks of `after` were already published for `before`.
size_t reused(const std::vector<std::string>& before, const std::vector<std::string>& after, const ChunkParams& params,
              size_t* total) {
    // Chunks are compared by `chunkName`, so identical bytes at a different offset still count as
    // reused.
    std::set<std::string> old;
    const std::string a = encodeUpdateFile(before);
    for (auto c : cutChunks(a, params)) old.insert(chunkName(c));
    const std::string b = encodeUpdateFile(after);
    auto chunks = cutChunks(b, params);
    *total = chunks.size();
    size_t n = 0;
    for (auto c : chunks) n += old.count(chunkName(c));
    return n;
}

TEST(ChunkingTest, ASmallChangeReusesMostChunks) {
    ChunkParams params{1024, 4096, 16384};
    const auto base = manyNames(100000);

    // 1% of the names change: new names inserted at three places, a run of names removed.
    auto changed = base;
    auto fresh = manyNames(1000, "new-");
    // Edits go from the highest position down, so each earlier insert does not shift the positions
    // of the later edits. 200 names are removed and 1000 added, about 1% of 100000.
    changed.erase(changed.begin() + 70000, changed.begin() + 70200);
    changed.insert(changed.begin() + 50000, fresh.begin() + 600, fresh.end());
    changed.insert(changed.begin() + 20000, fresh.begin() + 300, fresh.begin() + 600);
    changed.insert(changed.begin(), fresh.begin(), fresh.begin() + 300);
    size_t total = 0;
    size_t same = reused(base, changed, params, &total);
    // At least 90% of the new chunks must already exist.
    EXPECT_GE(same * 100, total * 90) << same << " of " << total;

    // A single name at the front shifts every byte, yet only the first chunks change.
    auto shifted = base;
    shifted.insert(shifted.begin(), "first.example.com");
    same = reused(base, shifted, params, &total);
    // All but at most three chunks must be reused.
    EXPECT_GE(same + 3, total) << same << " of " << total;
}

TEST(PublishTest, WritesChunksAndIndexThatJoinToTheUpdateFile) {
    TempDir dir;
    const std::string out = dir.file("nested/service");  // parents are created
    std::string text = "# test list\n0.0.0.0 localhost\n";
    for (const auto& n : manyNames(30000)) text += n + "\n";
    ChunkParams params{4096, 16384, 65536};

    auto first = publish(text, out, params);
    ASSERT_FALSE(first.error) << first.error.message();
    EXPECT_EQ(first.value.names, 30000u);
    // The skipped name is the localhost entry; the comment line is not counted.
    EXPECT_EQ(first.value.skipped, 1u);
    // Into an empty output directory, every chunk is new.
    EXPECT_EQ(first.value.newChunks, first.value.chunks);

    std::string indexBytes = readAll(out + "/index");
    typedstream::Decoder decoder(indexBytes);
    std::vector<std::string> index;
    ASSERT_FALSE(decoder.decodeStringList(index));
    ASSERT_EQ(index.size(), first.value.chunks);
    std::string joined;
    for (const auto& name : index) {
        // Each index entry is a 64-character name that `chunkName` recomputes from the chunk's
        // bytes.
        EXPECT_EQ(name.size(), 64u);
        std::string chunk = readAll(out + "/chunks/" + name);
        EXPECT_EQ(chunkName(chunk), name);
        joined += chunk;
    }
    std::vector<std::string> names;
    ASSERT_TRUE(wholeRecords(joined, &names));
    EXPECT_EQ(names, manyNames(30000));

    // Publishing the same list again writes no chunk.
    auto second = publish(text, out, params);
    ASSERT_FALSE(second.error);
    EXPECT_EQ(second.value.newChunks, 0u);
    // A republish leaves the index byte-identical.
    EXPECT_EQ(readAll(out + "/index"), indexBytes);

    // An empty list is published as an empty index.
    auto empty = publish("# nothing\n", dir.file("empty"), params);
    ASSERT_FALSE(empty.error);
    std::string emptyIndex = readAll(dir.file("empty") + "/index");
    typedstream::Decoder d2(emptyIndex);
    // The index is pre-filled so the check proves that decoding replaces the contents rather than
    // appending to them.
    index = {"x"};
    ASSERT_FALSE(d2.decodeStringList(index));
    EXPECT_TRUE(index.empty());
}

TEST(PublishTest, OutputPathThatIsAFileIsAnError) {
    TempDir dir;
    writeAll(dir.file("file"), "x");
    auto r = publish("a.example.com\n", dir.file("file"), {});
    EXPECT_TRUE(r.error);
    // The error message names the offending path.
    EXPECT_NE(r.error.message().find(dir.file("file")), std::string::npos);
}

struct CommandRun {
    int status;
    std::string out;
    std::string err;
};

CommandRun runPublish(const TempDir& dir, const std::string& args) {
    const std::string out = dir.file("stdout.txt");
    const std::string err = dir.file("stderr.txt");
    // Output is captured in files, and stdin comes from /dev/null so the command cannot wait on
    // input.
    std::string cmd = std::string(SV_BIN_DIR) + "/sorvanta-publish " + args + " >" + out + " 2>" + err + " </dev/null";
    int raw = std::system(cmd.c_str());
    // A run ended by a signal reports -1.
    return CommandRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readAll(out), readAll(err)};
}

TEST(PublishCommandTest, UsageErrorsAndSuccess) {
    TempDir dir;
    writeAll(dir.file("list.txt"), "0.0.0.0 ads.example.com\ntracker.example.net\n");
    struct Case {
        std::string args;
        int status;
        std::string errText;
    };
    // Usage errors exit with 2, and a failure to read the input exits with 1.
    const std::vector<Case> cases = {
        {"", 2, "usage: sorvanta-publish"},
        {dir.file("list.txt"), 2, "usage: sorvanta-publish"},
        {"--bogus " + dir.file("list.txt") + " " + dir.file("o"), 2, "unknown option --bogus"},
        {"--chunk-size 12 " + dir.file("list.txt") + " " + dir.file("o"), 2, "--chunk-size must be"},
        {dir.file("missing.txt") + " " + dir.file("o"), 1, "sorvanta-publish: open " + dir.file("missing.txt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CommandRun r = runPublish(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
    }
    // None of the failed runs may create the output directory.
    EXPECT_FALSE(exists(dir.file("o")));

    CommandRun ok = runPublish(dir, "--chunk-size 4096 " + dir.file("list.txt") + " " + dir.file("out"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    // The two names are ads.example.com from the hosts line and tracker.example.net.
    EXPECT_NE(ok.out.find("published 2 names"), std::string::npos) << ok.out;
    EXPECT_TRUE(exists(dir.file("out") + "/index"));
    EXPECT_EQ(runPublish(dir, "--help").status, 0);
}

}  // namespace
}  // namespace sv::publish
