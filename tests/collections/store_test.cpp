// Store: membership, rendering, the data file, updates and external list files.
#include "collections/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "collections/update_store.h"
#include "core/log.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sv {
namespace {

using testing::bytes;
using testing::LogCapture;
using testing::readAll;
using testing::TempDir;

std::set<std::string> membersOf(const Store& store) {
    auto items = store.ItemsArray();
    std::set<std::string> out(items.begin(), items.end());
    EXPECT_EQ(out.size(), items.size()) << "a member listed twice";
    EXPECT_EQ(static_cast<int64_t>(out.size()), store.Count());
    return out;
}

// The map {ads.test} on a fresh stream.
const std::string adsTestFile = bytes({0x0F, 0xFF, 0x83, 0x04, 0x01, 0x02, 0xFF, 0x84, 0x00, 0x01, 0x0C, 0x01, 0xFF,
                                       0x82, 0x00, 0x00, 0x0A, 0xFF, 0x81, 0x03, 0x01, 0x02, 0xFF, 0x82, 0x00, 0x00,
                                       0x00, 0x0E, 0xFF, 0x84, 0x00, 0x01, 0x08, 'a', 'd', 's', '.', 't', 'e', 's',
                                       't', 0x00});

// Add takes domainRegex as its format check. A single-label name and a name whose last label has
// one letter are rejected. A name whose last label has two letters is accepted. A line with an
// address before the name is also accepted.
TEST(Store, AddChecksFormatAndStoresTheWholeText) {
    struct Case {
        std::string item;
        bool ok;
    };
    const Case cases[] = {
        {"ads.example.com", true}, {"localhost", false},  {"a.b", false},
        {"x.yz", true},            {"0.0.0.0 ads.example.com", true},
    };
    for (const Case& c : cases) {
        // A fresh store for each case means a rejected item can be shown to leave the store empty,
        // with no member carried over from an earlier case.
        Store store("d/e.dat");
        Error err = store.Add(c.item, domainRegex);
        // An Error converts to true only when it is set, so !err holds exactly when Add succeeded.
        EXPECT_EQ(!err, c.ok) << c.item;
        if (err) {
            EXPECT_EQ(err.message(), "store: invalid format");
        }
        EXPECT_EQ(membersOf(store), c.ok ? std::set<std::string>{c.item} : std::set<std::string>{}) << c.item;
    }
}

// Membership is an exact string match, so case, a trailing dot, a leading blank, a parent domain
// or the empty string never match. Adding the same item twice leaves one member.
TEST(Store, ContainsIsExactAndRemoveIsQuiet) {
    Store store;
    ASSERT_FALSE(store.Add("ads.example.com", domainRegex));
    ASSERT_FALSE(store.Add("ads.example.com", domainRegex));
    EXPECT_EQ(store.Count(), 1);
    for (const char* other : {"Ads.Example.com", "ads.example.com.", " ads.example.com", "example.com", ""})
        EXPECT_FALSE(store.Contains(other)) << other;
    EXPECT_TRUE(store.Contains("ads.example.com"));

    // Remove reports nothing, so removing an absent name must leave the count unchanged at one.
    store.Remove("absent.example.com");
    EXPECT_EQ(store.Count(), 1);
    store.Remove("ads.example.com");
    EXPECT_FALSE(store.Contains("ads.example.com"));
    EXPECT_EQ(store.Count(), 0);
}

// Items hands back a copy, so a member added after the call must not appear in the set already
// taken.
TEST(Store, ItemsIsASnapshot) {
    Store store;
    ASSERT_FALSE(store.Add("a.example.com", domainRegex));
    auto items = store.Items();
    ASSERT_FALSE(store.Add("b.example.com", domainRegex));
    EXPECT_EQ(items, (std::unordered_set<std::string>{"a.example.com"}));
    EXPECT_EQ(store.Items().size(), 2u);
}

TEST(Store, StringRendering) {
    Store empty("d/e.dat");
    EXPECT_EQ(empty.String(), "store[filename = d/e.dat, count = 0, items = []]");

    Store two("data/custom.blocklist.dat");
    ASSERT_FALSE(two.Add("a.com", domainRegex));
    ASSERT_FALSE(two.Add("b.com", domainRegex));
    std::string s = two.String();
    // No member order is promised, so both orders of the two members are accepted.
    EXPECT_TRUE(s == "store[filename = data/custom.blocklist.dat, count = 2, items = [a.com, b.com]]" ||
                s == "store[filename = data/custom.blocklist.dat, count = 2, items = [b.com, a.com]]")
        << s;

    // Past 51 members the listing is cut with "..." (right after the 51st member's ", ", or
    // straight after the member when there are exactly 51).
    struct Case {
        int members;
        std::string tail;
        // The number of distinct members the listing should name. For example, with 60 members
        // only 51 appear.
        int listed;
    };
    // Traced: 50 members are all listed, then "]]". With 51 members all 51 are listed and "..."
    // follows the last one with no separator. With 60 members only 51 are listed, each followed by
    // ", ", so the text ends in ", ...]]".
    for (const Case& c : {Case{50, "]]", 50}, Case{51, "...]]", 51}, Case{60, ", ...]]", 51}}) {
        Store store("f");
        for (int i = 0; i < c.members; ++i) ASSERT_FALSE(store.Add(format("n%d.com", i), domainRegex));
        std::string text = store.String();
        std::string head = format("store[filename = f, count = %d, items = [", c.members);
        // rfind with position 0 returns 0 only when text starts with head.
        ASSERT_EQ(text.rfind(head, 0), 0u) << text;
        ASSERT_TRUE(text.ends_with(c.tail)) << text;
        // What lies between the fixed head and the expected tail: the listed members joined by ",
        // ".
        std::string listing = text.substr(head.size(), text.size() - head.size() - c.tail.size());
        std::set<std::string> listed;
        size_t start = 0;
        // Splits on ", ". When no separator remains, find gives npos and substr takes the rest, so
        // the last member is stored before the loop stops.
        for (;;) {
            size_t comma = listing.find(", ", start);
            listed.insert(listing.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 2;
        }
        // Counting distinct names gives how many were listed. The next check proves that each
        // listed name is a real member.
        EXPECT_EQ(static_cast<int>(listed.size()), c.listed) << text;
        for (const std::string& m : listed) EXPECT_TRUE(store.Contains(m)) << m;
    }
}

// The saved file must equal adsTestFile byte for byte, so any change in the encoding fails here.
TEST(Store, SaveWritesTheTypedStreamMap) {
    TempDir dir;
    Store store(dir.file("custom.blocklist.dat"));
    ASSERT_FALSE(store.Add("ads.test", domainRegex));
    ASSERT_FALSE(store.Save());
    EXPECT_EQ(readAll(dir.file("custom.blocklist.dat")), adsTestFile);
}

// Each name with i divisible by 3 carries a 150-character label. For example, i = 0 gives
// "host0xxx…x.org" and i = 1 gives "host1.example.com". A second store loading the saved file must
// end with exactly the same 3000 names.
TEST(Store, SaveThenLoadKeepsEveryMember) {
    TempDir dir;
    Store store(dir.file("blocklist.dat"));
    std::set<std::string> want;
    for (int i = 0; i < 3000; ++i) {
        std::string name = format("host%d%s", i, i % 3 ? ".example.com" : std::string(150, 'x') + ".org");
        ASSERT_FALSE(store.Add(name, domainRegex));
        want.insert(name);
    }
    ASSERT_FALSE(store.Save());
    Store loaded(dir.file("blocklist.dat"));
    ASSERT_FALSE(loaded.Load());
    EXPECT_EQ(membersOf(loaded), want);
}

TEST(Store, LoadAddsToTheMembersAndAcceptsOtherTypeIds) {
    TempDir dir;
    // The same map with the record type numbered 70 and the map type 71.
    std::string renumbered = adsTestFile;
    for (size_t i : {2u, 7u, 13u, 18u, 23u, 29u}) renumbered[i] = static_cast<char>(renumbered[i] + 10);
    // Each store already holds a.test before Load. Both the plain and the renumbered file must
    // leave a.test and add ads.test, so Load adds to the members rather than replacing them.
    for (const auto& [name, content] : {std::pair{"plain.dat", adsTestFile}, std::pair{"renumbered.dat", renumbered}}) {
        Store store(dir.write(name, content));
        ASSERT_FALSE(store.Add("a.test", domainRegex));
        Error err = store.Load();
        EXPECT_FALSE(err) << name << ": " << err.message();
        EXPECT_EQ(membersOf(store), (std::set<std::string>{"a.test", "ads.test"})) << name;
    }
}

// Each case starts from a store holding kept.example.com. The missing, empty and cut files each
// give a different error kind, and every failed Load must leave that member in place.
TEST(Store, LoadFailures) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        ErrorKind kind;
        const char* message;  // expected text, or null to skip
    };
    // The missing-file message is not checked, only its kind. The empty file and the file cut
    // after 35 bytes are told apart by both kind and text.
    const Case cases[] = {
        {"missing", std::nullopt, ErrorKind::NotFound, nullptr},
        {"empty", std::string(), ErrorKind::EndOfInput, "EOF"},
        {"cut", adsTestFile.substr(0, 35), ErrorKind::UnexpectedEOF, "unexpected EOF"},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        // Only cases with content get a file. For "missing" the path is used with nothing created.
        if (c.content) dir.write(c.name, *c.content);
        Store store(path);
        ASSERT_FALSE(store.Add("kept.example.com", domainRegex));
        Error err = store.Load();
        // is() compares the error kind, not the message text.
        EXPECT_TRUE(err.is(c.kind)) << c.name << ": " << err.message();
        if (c.message) {
            EXPECT_EQ(err.message(), c.message) << c.name;
        }
        EXPECT_TRUE(store.Contains("kept.example.com")) << c.name;
    }
}

TEST(Store, FailedSaveLeavesTheOldFileWhole) {
    TempDir dir;
    std::string path = dir.write("exceptions.dat", adsTestFile);
    Store store(path);
    // 5000 names of about 20 characters make the new contents far larger than the 4096-byte limit
    // set below, so the write must hit it.
    for (int i = 0; i < 5000; ++i) ASSERT_FALSE(store.Add(format("name%d.example.com", i), domainRegex));

    // Let no file grow past 4 KiB while saving, so the write of the new contents fails.
    signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored just above, so a write past RLIMIT_FSIZE fails with an error instead of
    // ending the process. The old limits are kept so they can be put back.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, so the later setrlimit can raise it back to the saved value.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Error err = store.Save();
    // The limit is restored straight after Save, before the file is read back and the directory
    // listed.
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_TRUE(err);
    EXPECT_EQ(readAll(path), adsTestFile);
    // Counting directory entries catches any file left beside exceptions.dat. It must be the only
    // entry, and it must still hold its old bytes.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";

    // No directories on this path exist, and Save must report an error for it.
    Store nowhere(dir.file("missing/dir/x.dat"));
    EXPECT_TRUE(nowhere.Save());
}

// Update drops the store's old members, takes the update store's distinct names and leaves the
// update store empty. The result then behaves like any other store.
TEST(Store, UpdateReplacesTheMembers) {
    TempDir dir;
    // Each record is a four-byte length, lowest byte first, then that many bytes. Here 9 is the
    // length of "a.example". The second a.example must become a single member.
    std::string file = bytes({9, 0, 0, 0}) + "a.example" + bytes({9, 0, 0, 0}) + "b.example" +
                       bytes({9, 0, 0, 0}) + "a.example";
    UpdateStore update(dir.write("blocklist", file));
    ASSERT_FALSE(update.Load());
    Store store(dir.file("blocklist.dat"));
    ASSERT_FALSE(store.Add("old.example.com", domainRegex));
    // old.example.com must be gone afterwards, so Update replaces the members rather than merging
    // them.
    store.Update(update);
    EXPECT_EQ(membersOf(store), (std::set<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(update.Count(), 0) << "the members were handed over";

    // The new members behave like any others: they can be removed, added and saved.
    store.Remove("a.example");
    ASSERT_FALSE(store.Add("c.example", domainRegex));
    ASSERT_FALSE(store.Save());
    Store reloaded(dir.file("blocklist.dat"));
    ASSERT_FALSE(reloaded.Load());
    EXPECT_EQ(membersOf(reloaded), (std::set<std::string>{"b.example", "c.example"}));

    // A missing update file loads as empty without error, so Update with it clears the store.
    UpdateStore empty(dir.file("no-such-file"));
    ASSERT_FALSE(empty.Load());
    store.Update(empty);
    EXPECT_EQ(store.Count(), 0);
}

// Only names ending in exactly ".blk" are read, so list.BLK and blk are skipped. Comment and blank
// lines are skipped, and CRLF endings are accepted. Names are lower-cased, and text after blanks
// and "#" is dropped. A repeated name counts once. An address-prefixed line is kept whole.
TEST(Store, LoadFilesReadsListFiles) {
    TempDir dir;
    dir.write("list.blk",
              "# list\n\nADS.Example.COM\r\ntracker.example.net   # note\ntracker.example.net\nfoo\n127.0.0.1 "
              "ads.example.org");
    dir.write("list.BLK", "upper.example.com\n");
    dir.write("list.exc", "exception.example.com\n");
    dir.write("blk", "short.example.com\n");
    LogCapture log;
    // Here the store's filename is the directory whose files LoadFiles reads.
    Store store(dir.path());
    ASSERT_FALSE(store.LoadFiles(".blk"));
    EXPECT_EQ(membersOf(store),
              (std::set<std::string>{"ads.example.com", "tracker.example.net", "127.0.0.1 ads.example.org"}));
    // Only the invalid line "foo" is logged. Comments, blank lines and duplicates produce no
    // message.
    EXPECT_EQ(log.at(Level::Debug),
              std::vector<std::string>{"Unable to add foo from external file: list.blk - Invalid domain format"});
}

TEST(Store, LoadFilesOrderLongLinesAndFailures) {
    TempDir dir;
    dir.write("x.blk", "bad-x\nx.example.com\n");
    // The second line is 65522 blanks plus the 13-character a.example.com, 65535 characters in
    // all. It is still read, with the blanks trimmed. The next line, 16 + 65536 characters, is too
    // long and ends a.blk, so after.example.com is never added.
    dir.write("a.blk", "bad-a\n" + std::string(65535 - 13, ' ') + "a.example.com\nlong.example.com" +
                           std::string(65536, ' ') + "\nafter.example.com\n");
    {
        LogCapture log;
        Store store(dir.path());
        // The too-long line ends its file without making LoadFiles return an error.
        ASSERT_FALSE(store.LoadFiles(".blk"));
        // a.blk is read first; its too-long line ends it; x.blk is read as usual.
        EXPECT_EQ(membersOf(store), (std::set<std::string>{"a.example.com", "x.example.com"}));
        // There is one debug message per invalid first line, and their order shows the order in
        // which the files were read.
        ASSERT_EQ(log.at(Level::Debug).size(), 2u);
        EXPECT_NE(log.at(Level::Debug)[0].find("bad-a"), std::string::npos);
        EXPECT_NE(log.at(Level::Debug)[1].find("bad-x"), std::string::npos);
    }

    // A file that cannot be opened ends the run with its error; earlier files stay loaded.
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("m.blk"));
    // m.blk is a dangling link, so it is listed but cannot be opened. The names sort as a.blk,
    // m.blk, x.blk, so a.blk is loaded before the failure and x.blk is never read.
    Store store(dir.path());
    Error err = store.LoadFiles(".blk");
    EXPECT_TRUE(err.is(ErrorKind::NotFound)) << err.message();
    // The error text names the file that failed.
    EXPECT_NE(err.message().find("m.blk"), std::string::npos) << err.message();
    EXPECT_EQ(membersOf(store), (std::set<std::string>{"a.example.com"}));

    // A directory that does not exist gives NotFound and adds nothing.
    Store missing(dir.file("no-dir"));
    EXPECT_TRUE(missing.LoadFiles(".blk").is(ErrorKind::NotFound));
    EXPECT_EQ(missing.Count(), 0);
}

// Readers always find a member that no writer touches, while writers add, remove, save, load
// and replace the other members.
TEST(Store, ConcurrentReadersAndWriters) {
    TempDir dir;
    // The update file holds keep.example.com (16 characters) and new.example.com (15). Each Update
    // therefore keeps the member the readers look for while swapping in another.
    std::string updateFile = bytes({16, 0, 0, 0}) + "keep.example.com" + bytes({15, 0, 0, 0}) + "new.example.com";
    Store store(dir.file("blocklist.dat"));
    ASSERT_FALSE(store.Add("keep.example.com", domainRegex));
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    // Two readers check keep.example.com on every pass and count misses. They also query a member
    // and the count that the writers change, so those calls run alongside every kind of write.
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (!store.Contains("keep.example.com")) ++misses;
                store.Contains("new.example.com");
                (void)store.Count();
            }
        });
    // Each of the 60 rounds adds and removes 20 names. Rounds 0, 15, 30 and 45 also save, reload,
    // replace the members through Update and render the store.
    for (int round = 0; round < 60; ++round) {
        for (int i = 0; i < 20; ++i) ASSERT_FALSE(store.Add(format("n%d.example.com", i), domainRegex));
        for (int i = 0; i < 20; ++i) store.Remove(format("n%d.example.com", i));
        if (round % 15 == 0) {
            ASSERT_FALSE(store.Save());
            ASSERT_FALSE(store.Load());
            UpdateStore update(dir.write("blocklist", updateFile));
            ASSERT_FALSE(update.Load());
            store.Update(update);
            (void)store.String();
        }
    }
    // stop is set only after the writer loop. Joining every reader before reading misses makes the
    // count final.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace sv
