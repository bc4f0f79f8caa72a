// UpdateStore: the length-prefixed update file, file order and the set operations.
#include "collections/update_store.h"

#include <gtest/gtest.h>

#include "collections/store.h"
#include "collections/update_file.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace sv {
namespace {

using testing::bytes;
using testing::readAll;
using testing::TempDir;

// Builds one record: the name's length as four bytes, lowest first, then the name. For example,
// "a.example" gives 9, 0, 0, 0 and then its nine characters.
std::string record(std::string_view name) {
    auto n = static_cast<uint32_t>(name.size());
    return bytes({static_cast<int>(n & 0xFF), static_cast<int>(n >> 8 & 0xFF), static_cast<int>(n >> 16 & 0xFF),
                  static_cast<int>(n >> 24)}) +
           std::string(name);
}

// ItemsArray keeps every record in file order, repeats included, while Count counts distinct
// names. In "repeat", the index holds two entries and the count is 1.
TEST(UpdateStore, LoadsFiles) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> index;
        int64_t count;
        const char* error;  // "" for none
    };
    // A trailing length with nothing after it ends the file quietly. A cut name, fewer than four
    // stray bytes or a length larger than the bytes left gives "unexpected EOF". In every case,
    // the records read before the end or the fault stay loaded.
    const Case cases[] = {
        {"one record", record("a.example"), {"a.example"}, 1, ""},
        {"repeat", record("a.example") + record("a.example"), {"a.example", "a.example"}, 1, ""},
        {"empty name", bytes({0, 0, 0, 0}), {""}, 1, ""},
        {"empty file", "", {}, 0, ""},
        {"dangling length", record("a.example") + bytes({5, 0, 0, 0}), {"a.example"}, 1, ""},
        {"dangling huge length", record("a.example") + bytes({0x58, 0x05, 0x58, 0x58}), {"a.example"}, 1, ""},
        {"cut name", record("a.example") + bytes({5, 0, 0, 0}) + "ab", {"a.example"}, 1, "unexpected EOF"},
        {"one stray byte", record("a.example") + bytes({1}), {"a.example"}, 1, "unexpected EOF"},
        {"three stray bytes", record("a.example") + bytes({1, 0, 0}), {"a.example"}, 1, "unexpected EOF"},
        {"huge length, few bytes", record("a.example") + bytes({0xFF, 0xFF, 0xFF, 0x7F}) + "abc", {"a.example"}, 1,
         "unexpected EOF"},
        {"negative length", record("a.example") + bytes({0xFB, 0xFF, 0xFF, 0xFF}) + record("b.example"),
         {"a.example"}, 1, "negative"},
        {"long and binary names", record(std::string(70000, 'x')) + record(std::string("\0\xff", 2)),
         {std::string(70000, 'x'), std::string("\0\xff", 2)}, 2, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        UpdateStore store(dir.write("blocklist", c.file));
        Error err = store.Load();
        // An empty error string means no error is expected. "negative" is a marker that asks only
        // for some error, as the exact text is checked in the reader test below.
        if (*c.error == 0) {
            EXPECT_FALSE(err) << c.name << ": " << err.message();
        } else if (std::string_view(c.error) == "negative") {
            EXPECT_TRUE(err) << c.name;
        } else {
            EXPECT_EQ(err.message(), c.error) << c.name;
        }
        EXPECT_EQ(store.ItemsArray(), c.index) << c.name;
        EXPECT_EQ(store.Count(), c.count) << c.name;
    }
}

// The reader gets the file in pieces of any size: a record cut anywhere, its length included,
// must come out whole, and the errors must not depend on where the cuts fall.
TEST(UpdateFileReader, SameNamesAndErrorsWhereverThePiecesAreCut) {
    // The third record has a 300-character name, longer than most piece sizes, so it must be put
    // together across many feeds.
    const std::string names = record("a.example") + record("") + record(std::string(300, 'x')) + record("b.example");
    struct Case {
        const char* name;
        std::string file;
        size_t names;       // whole records before the end or the fault
        const char* error;  // "" for none
    };
    const Case cases[] = {
        {"whole records", names, 4, ""},
        {"dangling length", names + bytes({5, 0, 0, 0}), 4, ""},
        {"cut length", names + bytes({5, 0}), 4, "unexpected EOF"},
        {"cut name", names + bytes({5, 0, 0, 0}) + "ab", 4, "unexpected EOF"},
        {"negative length", names + bytes({0xFB, 0xFF, 0xFF, 0xFF}) + record("c.example"), 4,
         "update store: invalid record length -5"},
    };
    for (const Case& c : cases) {
        // Every piece size from one byte to the whole file is tried, so each cut position inside a
        // length or a name is hit.
        for (size_t piece = 1; piece <= c.file.size(); ++piece) {
            UpdateFileReader reader;
            std::vector<std::string> got;
            Error err;
            // Feeding stops at the first error. finish runs only when feeding succeeded, to report
            // a record left incomplete at the end.
            for (size_t at = 0; at < c.file.size() && !err; at += piece)
                err = reader.feed(std::string_view(c.file).substr(at, piece), [&](std::string_view n) { got.emplace_back(n); });
            if (!err) err = reader.finish();
            ASSERT_EQ(got.size(), c.names) << c.name << ", pieces of " << piece;
            // got[2] is the 300-character name, the record most often split across pieces.
            EXPECT_EQ(got[2], std::string(300, 'x')) << c.name << ", pieces of " << piece;
            EXPECT_EQ(err.message(), c.error) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(UpdateStore, MissingFileIsEmptyWithoutError) {
    TempDir dir;
    UpdateStore store(dir.file("blocklist"));
    EXPECT_FALSE(store.Load());
    EXPECT_EQ(store.Count(), 0);
}

// Save writes records in the order added (b, a, c), matching record() byte for byte. Loading the
// two files joined gives one list in sequence. b.example.com appears in both, so there are four
// distinct names: a, b, c and z.
TEST(UpdateStore, SaveLoadAndConcatenation) {
    TempDir dir;
    UpdateStore first(dir.file("first"));
    for (const char* name : {"b.example.com", "a.example.com", "c.example.com"})
        ASSERT_FALSE(first.Add(name, domainRegex));
    ASSERT_FALSE(first.Save());
    EXPECT_EQ(readAll(dir.file("first")), record("b.example.com") + record("a.example.com") + record("c.example.com"));

    UpdateStore second(dir.write("second", record("z.example") + record("b.example.com") + record("z.example")));
    ASSERT_FALSE(second.Load());
    // Saving what was loaded must write the repeated z.example again, since the next check
    // compares ordered lists.
    ASSERT_FALSE(second.Save());
    UpdateStore again(dir.file("second"));
    ASSERT_FALSE(again.Load());
    EXPECT_EQ(again.ItemsArray(), second.ItemsArray());

    UpdateStore joined(dir.write("joined", readAll(dir.file("first")) + readAll(dir.file("second"))));
    ASSERT_FALSE(joined.Load());
    std::vector<std::string> want = first.ItemsArray();
    for (const std::string& s : second.ItemsArray()) want.push_back(s);
    EXPECT_EQ(joined.ItemsArray(), want);
    EXPECT_EQ(joined.Count(), 4);
}

TEST(UpdateStore, AddRemoveAndItems) {
    TempDir dir;
    UpdateStore store(dir.write("blocklist", record("a.example") + record("b.example") + record("a.example")));
    ASSERT_FALSE(store.Load());
    // An invalid name returns the format error and changes nothing.
    EXPECT_EQ(store.Add("localhost", domainRegex).message(), "store: invalid format");
    ASSERT_FALSE(store.Add("b.example", domainRegex));  // present: nothing changes
    ASSERT_FALSE(store.Add("c.example", domainRegex));
    EXPECT_EQ(store.ItemsArray(), (std::vector<std::string>{"a.example", "b.example", "a.example", "c.example"}));

    // Remove takes out both a.example records, not just the first. Removing an absent name is
    // quiet.
    store.Remove("a.example");
    store.Remove("absent.example");
    EXPECT_EQ(store.ItemsArray(), (std::vector<std::string>{"b.example", "c.example"}));
    EXPECT_FALSE(store.Contains("a.example"));
    EXPECT_TRUE(store.Contains("c.example"));
    EXPECT_EQ(store.Items(), (std::unordered_set<std::string>{"b.example", "c.example"}));
    EXPECT_EQ(store.Count(), 2);
}

}  // namespace
}  // namespace sv
