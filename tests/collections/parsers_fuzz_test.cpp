// Randomised files for the two readers of outside input, the update file and the external list
// files, checked against small reference readers written from the file rules. Seeded and
// bounded, so every run is the same.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "collections/store.h"
#include "collections/update_store.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sv {
namespace {

using testing::TempDir;

// ---- update file

struct UpdateModel {
    // Names in file order, repeats kept; store.Count() is compared against the distinct ones.
    std::vector<std::string> index;
    std::string error;  // "", "unexpected EOF" or "invalid"
};

// The reference reader takes records of a little-endian int32 length followed by that many bytes.
// For example, 03 00 00 00 'a' 'b' 'c' gives "abc". Names read before an error are still returned.
UpdateModel readUpdateFile(const std::string& file) {
    UpdateModel m;
    size_t pos = 0;
    while (pos < file.size()) {
        if (file.size() - pos < 4) return m.error = "unexpected EOF", m;
        uint32_t u = 0;
        // Assembled from the last byte down, so the byte at pos+3 ends up most significant.
        for (int i = 3; i >= 0; --i) u = u << 8 | static_cast<unsigned char>(file[pos + i]);
        pos += 4;
        auto n = static_cast<int32_t>(u);
        // A length with the top bit set is negative as int32 and makes the whole file invalid.
        if (n < 0) return m.error = "invalid", m;
        if (n > 0 && pos == file.size()) return m;  // a dangling length is ignored
        // A positive length with some but too few bytes after it is a truncation.
        if (file.size() - pos < static_cast<size_t>(n)) return m.error = "unexpected EOF", m;
        m.index.push_back(file.substr(pos, static_cast<size_t>(n)));
        pos += static_cast<size_t>(n);
    }
    return m;
}

// Writes v as four little-endian bytes, the inverse of the reader's decoding.
std::string le32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
}

// Each of 100 rounds builds up to 11 records. Two thirds of the names are under 40 bytes; the rest
// come from sizes around 255 and 65536. The round then damages the end or one byte of the file.
TEST(ParserFuzz, UpdateFile) {
    std::mt19937_64 rng(3);
    TempDir dir;
    const size_t sizes[] = {0, 1, 9, 20, 255, 65535, 65536, 65537, 70000};
    for (int round = 0; round < 100; ++round) {
        std::string file;
        int records = static_cast<int>(rng() % 12);
        for (int r = 0; r < records; ++r) {
            size_t n = rng() % 3 ? rng() % 40 : sizes[rng() % std::size(sizes)];
            std::string name(n, 'x');
            for (char& c : name) c = static_cast<char>('a' + rng() % 3);
            file += le32(static_cast<int32_t>(n)) + name;
        }
        switch (rng() % 5) {  // damage the end, or a length somewhere
        // Cuts up to 6 bytes off the end, which can split a length or a name.
        case 0: file.resize(file.size() - std::min<size_t>(file.size(), rng() % 7)); break;
        // Appends a length with no name bytes after it, which is the dangling case.
        case 1: file += le32(static_cast<int32_t>(rng() % 100000)); break;
        // Appends 1 to 3 bytes of a length, so fewer than 4 bytes remain.
        case 2: file += le32(static_cast<int32_t>(rng() % 100000)).substr(0, 1 + rng() % 3); break;
        case 3:
            if (!file.empty()) file[rng() % file.size()] = static_cast<char>(rng());
            break;
        default: break;
        }
        std::string path = dir.write("blocklist", file);
        UpdateModel want = readUpdateFile(file);
        UpdateStore store(path);
        Error err = store.Load();
        // The store must return exactly the names read before any error.
        ASSERT_EQ(store.ItemsArray(), want.index) << "round " << round;
        if (want.error.empty()) {
            ASSERT_FALSE(err) << "round " << round << ": " << err.message();
        } else if (want.error == "invalid") {
            ASSERT_TRUE(err) << "round " << round;
        } else {
            // Only truncation has a fixed message; for "invalid", any error is accepted.
            ASSERT_EQ(err.message(), want.error) << "round " << round;
        }
        std::set<std::string> distinct(want.index.begin(), want.index.end());
        // Count() counts distinct names, not records.
        ASSERT_EQ(store.Count(), static_cast<int64_t>(distinct.size()));
    }
}

// ---- external list files

bool looksLikeDomain(std::string_view s) {
    // The same rule as the domain pattern: a lower-case letter or digit, a dot, then two
    // lower-case letters.
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (alnum(s[i]) && s[i + 1] == '.' && lower(s[i + 2]) && lower(s[i + 3])) return true;
    return false;
}

// Strips the C whitespace set from both ends; a line of only whitespace becomes empty.
std::string_view trimmed(std::string_view s) {
    const std::string_view space = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

struct ListModel {
    std::set<std::string> members;
    size_t rejected = 0;
};

// Reads one file into the model, which is shared across files, so names already held from earlier
// files are skipped rather than rejected.
void readListFile(const std::string& content, ListModel& m) {
    size_t pos = 0;
    while (pos < content.size()) {
        size_t lf = content.find('\n', pos);
        size_t end = lf == std::string::npos ? content.size() : lf;
        // A line longer than 65535 bytes, counting a trailing CR, ends the reading of this file;
        // earlier lines are kept.
        if (end - pos > 65535) return;
        std::string line = content.substr(pos, end - pos);
        pos = lf == std::string::npos ? content.size() : lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (char& c : line)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string_view entry = trimmed(line);
        if (entry.empty() || entry.front() == '#') continue;
        // Text from the first "#" on is a comment, so "x.example.com # note" leaves
        // "x.example.com".
        if (size_t h = entry.find('#'); h != std::string_view::npos) entry = trimmed(entry.substr(0, h));
        // The duplicate check comes before the domain test, so only non-members reach it. A
        // repeated unacceptable entry is therefore rejected, and counted, each time.
        if (m.members.count(std::string(entry))) continue;
        if (looksLikeDomain(entry)) {
            m.members.emplace(entry);
        } else {
            ++m.rejected;
        }
    }
}

// Each of 40 rounds writes 1 to 3 files. The model reads them in name order, as the store does.
// The store's members must match, and its Debug lines must number exactly the rejected entries.
TEST(ParserFuzz, ExternalListFiles) {
    std::mt19937_64 rng(5);
    const std::vector<std::string> pieces = {
        "ads.example.com", "ADS.Example.COM", "tracker.example.net", "  spaced.example.org\t", "# comment",
        "x.example.com # note", "foo", "", "\r", "127.0.0.1 ads.example.org", "a.b", "#", "Mixed.Case.Org",
        std::string(65535 - 15, ' ') + "edge.example.com", std::string(65536, 'q'), std::string(70000, 'z') + ".com",
    };
    testing::LogCapture log;
    for (int round = 0; round < 40; ++round) {
        TempDir dir;
        ListModel want;
        int files = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < files; ++f) {
            std::string content;
            int lines = static_cast<int>(rng() % 30);
            for (int l = 0; l < lines; ++l) {
                content += pieces[rng() % pieces.size()];
                // About a quarter of lines get an extra CR, which may end up inside the line when
                // the piece already ends with one.
                if (rng() % 4 == 0) content += "\r";
                // The last line sometimes has no newline, so end-of-file without one is covered.
                if (l + 1 < lines || rng() % 2) content += "\n";
            }
            // Names sort in reading order: f0.blk, f1.blk, ...
            dir.write(format("f%d.blk", f), content);
            readListFile(content, want);
        }
        (void)log.take(Level::Debug);
        Store store(dir.path());
        // Over-long lines and rejected entries must not make LoadFiles return an error.
        ASSERT_FALSE(store.LoadFiles(".blk"));
        auto items = store.ItemsArray();
        ASSERT_EQ(std::set<std::string>(items.begin(), items.end()), want.members) << "round " << round;
        ASSERT_EQ(log.take(Level::Debug).size(), want.rejected) << "round " << round;
    }
}

}  // namespace
}  // namespace sv
