// The blocking decision over the five lists, and the start-up loading of the lists.
#include "lists/lists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "collections/update_store.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sv {
namespace {

using testing::readAll;
using testing::LogCapture;
using testing::TempDir;

enum ListId { Block, Custom, External, Exc, ExtExc };

// Switches a case changes from the defaults.
enum Switch { BlocklistOff, TraverseBlock, TraverseCustom, TraverseExternal, TraverseExc, TraverseExtExc };

// Returns a reference into the given Lists, so an Add made through it fills that same object. The
// abort after the switch runs only for a value outside ListId, and it gives the function no path
// that ends without a return.
Store& listOf(Lists& lists, ListId id) {
    switch (id) {
    case Block: return lists.blocklist;
    case Custom: return lists.customBlocklist;
    case External: return lists.externalBlocklist;
    case Exc: return lists.exceptions;
    case ExtExc: return lists.externalExceptions;
    }
    std::abort();
}

// Each switch changes one Settings field away from its default. The rows below rely on these
// defaults: the blocklist is on and every traversal is off. The "exact member" and "subdomain
// without traversal" rows show both.
void apply(Settings& s, Switch sw) {
    switch (sw) {
    case BlocklistOff: s.EnableBlocklist = false; break;
    case TraverseBlock: s.TraverseBlocklistSubdomains = true; break;
    case TraverseCustom: s.TraverseCustomBlocklistSubdomains = true; break;
    case TraverseExternal: s.TraverseExternalBlocklistSubdomains = true; break;
    case TraverseExc: s.TraverseExceptionsSubdomains = true; break;
    case TraverseExtExc: s.TraverseExternalExceptionsSubdomains = true; break;
    }
}

// One row of the decision table. `what` names the row in a failure message. `members` gives the
// names put in each store. `switches` are applied to default Settings, `name` is the query, and
// `blocked` is the verdict domainBlocked must give.
struct Case {
    const char* what;
    std::map<ListId, std::vector<std::string>> members;
    std::vector<Switch> switches;
    std::string name;
    bool blocked;
};

TEST(DomainBlocked, Decisions) {
    // The edge rows pin these rules. Matching is case-sensitive, and a trailing dot is kept. Empty
    // labels survive: with traversal, "a..b.com" is tried as ".b.com" and as "b.com". A lone top
    // label such as "com" is never tried as a parent, only as the whole name. EnableBlocklist
    // silences only the blocklist. An exception can only clear a match and never blocks.
    const std::vector<Case> cases = {
        // The worked examples.
        {"exact member", {{Block, {"ads.example.com"}}}, {}, "ads.example.com", true},
        {"subdomain without traversal", {{Block, {"ads.example.com"}}}, {}, "x.ads.example.com", false},
        {"subdomain with traversal", {{Block, {"ads.example.com"}}}, {TraverseBlock}, "x.ads.example.com", true},
        {"top-level member never matches a parent", {{Block, {"com"}}}, {TraverseBlock}, "example.com", false},
        {"blocklist switched off", {{Block, {"ads.example.com"}}}, {BlocklistOff}, "ads.example.com", false},
        {"exception clears custom match", {{Custom, {"example.com"}}, {Exc, {"good.example.com"}}}, {TraverseCustom},
         "good.example.com", false},
        {"exception without traversal misses child", {{Custom, {"example.com"}}, {Exc, {"good.example.com"}}},
         {TraverseCustom}, "a.good.example.com", true},
        {"exception with traversal clears child", {{Custom, {"example.com"}}, {Exc, {"good.example.com"}}},
         {TraverseCustom, TraverseExc}, "a.good.example.com", false},
        // Edge cases.
        {"empty name", {{Block, {""}}, {Custom, {""}}, {External, {""}}}, {TraverseBlock, TraverseCustom}, "", false},
        {"one label tried as itself", {{Block, {"localhost"}}}, {TraverseBlock}, "localhost", true},
        {"one label without traversal", {{Custom, {"localhost"}}}, {}, "localhost", true},
        {"one-label member", {{Block, {"com"}}}, {TraverseBlock}, "com", true},
        {"mixed case query", {{Block, {"ads.example.com"}}}, {TraverseBlock}, "Ads.Example.com", false},
        {"external only, blocklist off", {{External, {"ads.example.com"}}}, {BlocklistOff}, "ads.example.com", true},
        {"blocklist and exception", {{Block, {"ads.example.com"}}, {Exc, {"ads.example.com"}}}, {},
         "ads.example.com", false},
        {"custom still blocks with blocklist off", {{Block, {"ads.example.com"}}, {Custom, {"ads.example.com"}}},
         {BlocklistOff}, "ads.example.com", true},
        {"empty label kept: .b.com", {{Block, {".b.com"}}}, {TraverseBlock}, "a..b.com", true},
        {"empty label kept: b.com", {{Block, {"b.com"}}}, {TraverseBlock}, "a..b.com", true},
        {"empty label, no traversal", {{Block, {"b.com"}}}, {}, "a..b.com", false},
        {"external exception clears", {{External, {"ads.example.com"}}, {ExtExc, {"example.com"}}}, {TraverseExtExc},
         "ads.example.com", false},
        {"external exception without traversal", {{External, {"ads.example.com"}}, {ExtExc, {"example.com"}}}, {},
         "ads.example.com", true},
        {"exception alone blocks nothing", {{Exc, {"ads.example.com"}}}, {}, "ads.example.com", false},
        {"traversal of one list only", {{Custom, {"example.com"}}}, {TraverseBlock, TraverseExternal},
         "ads.example.com", false},
        {"external traversal", {{External, {"example.com"}}}, {TraverseExternal}, "x.y.example.com", true},
        {"trailing dot is not stripped", {{Block, {"ads.example.com"}}}, {}, "ads.example.com.", false},
    };
    // Every row gets a fresh Lists and fresh Settings, so nothing one row adds or switches can
    // leak into the next.
    for (const Case& c : cases) {
        Lists lists;
        Settings settings;
        for (Switch sw : c.switches) apply(settings, sw);
        // Add returns an error value that is false on success. The pattern ".*" is passed where
        // the loaders use domainRegex, so rows can store names such as "" or ".b.com" as they
        // stand.
        for (const auto& [id, names] : c.members)
            for (const std::string& n : names) EXPECT_FALSE(listOf(lists, id).Add(n, ".*"));
        // All rows share this one check, so `c.what` is what tells which row failed.
        EXPECT_EQ(domainBlocked(lists, settings, c.name), c.blocked) << c.what;
    }
}

// Each single look-up follows its own traversal switch; only the blocklist obeys EnableBlocklist.
TEST(DomainBlocked, SingleLookUps) {
    using LookUp = bool (*)(const Lists&, const Settings&, std::string_view);
    // Ties each list to its single look-up function and to the switch that turns on that list's
    // traversal. The loop below can then run the same sequence of checks for all five.
    struct One {
        ListId list;
        LookUp lookUp;
        Switch traverse;
    };
    const One all[] = {
        {Block, blocklistDomainBlocked, TraverseBlock},
        {Custom, customBlocklistDomainBlocked, TraverseCustom},
        {External, externalBlocklistDomainBlocked, TraverseExternal},
        {Exc, exceptionsFound, TraverseExc},
        {ExtExc, externalExceptionsFound, TraverseExtExc},
    };
    // Each row reuses one Settings through a fixed sequence. First the exact name matches and a
    // child does not. Then the child matches once that list's own switch is on. An empty query
    // still finds nothing. Last, EnableBlocklist goes off.
    for (const One& one : all) {
        Lists lists;
        EXPECT_FALSE(listOf(lists, one.list).Add("example.com", ".*"));
        Settings settings;
        EXPECT_TRUE(one.lookUp(lists, settings, "example.com")) << one.list;
        EXPECT_FALSE(one.lookUp(lists, settings, "x.example.com")) << one.list;
        apply(settings, one.traverse);
        EXPECT_TRUE(one.lookUp(lists, settings, "x.example.com")) << one.list;
        // The empty name stays unmatched even with traversal on, though no empty member was added.
        EXPECT_FALSE(one.lookUp(lists, settings, "")) << one.list;
        apply(settings, BlocklistOff);
        // The expectation is `one.list != Block`: the lookup stays true for the four lists that
        // EnableBlocklist does not govern, and turns false only for the blocklist.
        EXPECT_EQ(one.lookUp(lists, settings, "example.com"), one.list != Block) << one.list;
    }
}

// Copies ItemsArray into a std::set, so the comparisons below ignore item order and repeats.
std::set<std::string> membersOf(const Store& store) {
    auto items = store.ItemsArray();
    return {items.begin(), items.end()};
}

// The custom file is written through a Store and Save, so it is in the Store's own file format.
// The external lists come from plain text files in a directory. The expectations show that loading
// lowercases "External.Example.com". They also show that the failed exceptions load logs only its
// Info line and no Trace line.
TEST(ListSetUp, LoadsEachListAndLogs) {
    TempDir dir;
    // The directory has to exist. The end of this test shows that a missing directory gives
    // NotFound.
    std::filesystem::create_directory(dir.file("external"));
    {
        // The scope ends this Store before initializeCustomBlocklist reads the same file.
        Store custom(dir.file("custom.blocklist.dat"));
        ASSERT_FALSE(custom.Add("custom.example.com", domainRegex));
        ASSERT_FALSE(custom.Save());
    }
    // Both files sit in one directory. The expectations show ".blk" lines going to
    // externalBlocklist and ".exc" lines going to externalExceptions.
    dir.write("external/a.blk", "External.Example.com\n");
    dir.write("external/a.exc", "allowed.example.com\n");

    Lists lists;
    // This entry is there before the load and gone after it. That shows initializeExceptions
    // replaces the list's contents rather than adding to them.
    ASSERT_FALSE(lists.exceptions.Add("stale.example.com", domainRegex));
    LogCapture log;
    // The four calls run in the order in which `want` expects their log lines.
    EXPECT_FALSE(initializeCustomBlocklist(lists, dir.file("custom.blocklist.dat")));
    EXPECT_FALSE(initializeExternalBlocklist(lists, dir.file("external")));
    // Kept instead of checked at once, because this path has no file and an error is expected.
    Error excErr = initializeExceptions(lists, dir.file("exceptions.dat"));
    EXPECT_FALSE(initializeExternalExceptions(lists, dir.file("external")));

    EXPECT_EQ(membersOf(lists.customBlocklist), std::set<std::string>{"custom.example.com"});
    EXPECT_EQ(membersOf(lists.externalBlocklist), std::set<std::string>{"external.example.com"});
    EXPECT_EQ(membersOf(lists.externalExceptions), std::set<std::string>{"allowed.example.com"});
    // A missing file is returned as not found, and the list starts over empty.
    EXPECT_TRUE(excErr.is(ErrorKind::NotFound)) << excErr.message();
    EXPECT_EQ(lists.exceptions.Count(), 0);
    // The Store takes the given path as its filename even though nothing was read from it.
    EXPECT_EQ(lists.exceptions.filename(), dir.file("exceptions.dat"));

    // Built after the loads, because each Trace line embeds the String() of a store as it stands
    // once loaded.
    const std::vector<std::pair<Level, std::string>> want = {
        {Level::Info, "Loading Custom Blocklist"},
        {Level::Trace, "customBlocklist = " + lists.customBlocklist.String()},
        {Level::Info, "Loading External Blocklist"},
        {Level::Trace, "externalBlocklist = " + lists.externalBlocklist.String()},
        {Level::Info, "Loading Exceptions"},
        {Level::Info, "Loading External Exceptions"},
        {Level::Trace, "externalExceptions = " + lists.externalExceptions.String()},
    };
    EXPECT_EQ(log.lines(), want);
    // Pins the String() layout: filename, count, then the items in brackets. For the external
    // list, the filename is the directory's path.
    EXPECT_EQ(lists.externalBlocklist.String(),
              "store[filename = " + dir.file("external") + ", count = 1, items = [external.example.com]]");

    // Run on the already loaded lists: a missing directory returns NotFound and also empties
    // externalBlocklist, whose count goes from 1 to 0.
    Error missingDir = initializeExternalBlocklist(lists, dir.file("no-external"));
    EXPECT_TRUE(missingDir.is(ErrorKind::NotFound));
    EXPECT_EQ(lists.externalBlocklist.Count(), 0);
}

// initializeBlocklist takes a callable that it runs only when there is no usable file. The first
// two blocks share `path`, so the second loads the file that the first block's update saved.
TEST(ListSetUp, BlocklistFromFileOrForcedUpdate) {
    TempDir dir;
    std::string path = dir.file("blocklist.dat");

    // No file: the forced update runs to completion and may fill the published list.
    {
        Lists lists;
        int runs = 0;
        LogCapture log;
        // The callable applies an UpdateStore loaded from raw bytes to the published list, then
        // saves that list to `path`. That saved file is what the next block loads.
        Error err = initializeBlocklist(lists, path, [&] {
            ++runs;
            UpdateStore update(dir.write("update", std::string("\x0b\0\0\0ads.example", 15)));
            ASSERT_FALSE(update.Load());
            lists.blocklist.Update(update);
            ASSERT_FALSE(lists.blocklist.Save());
        });
        // Building the list from the update counts as success, though no file existed.
        EXPECT_FALSE(err);
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(lists.blocklist.Contains("ads.example"));
        const std::vector<std::pair<Level, std::string>> want = {
            {Level::Info, "Loading Blocklist"},
            {Level::Debug, "Blocklist does not exist.  Creating new Blocklist from update"},
        };
        // On this path the log has only these two lines. No Trace line of the list's contents
        // follows.
        EXPECT_EQ(log.lines(), want);
    }
    // The file exists now: it is loaded, and no update runs.
    {
        Lists lists;
        LogCapture log;
        // The callable fails the test if it runs, which proves that a loadable file skips the
        // update.
        EXPECT_FALSE(initializeBlocklist(lists, path, [] { FAIL() << "no update expected"; }));
        EXPECT_EQ(membersOf(lists.blocklist), std::set<std::string>{"ads.example"});
        // Only the second line's content is checked: a Trace of the loaded list's String().
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[1], std::make_pair(Level::Trace, "blocklist = " + lists.blocklist.String()));
    }
    // A damaged file is kept aside and replaced by the forced update, as a missing one is.
    {
        // `good` holds the bytes of a valid two-entry store file, so the "truncated" row is a real
        // file cut short by three octets.
        std::string good;
        {
            Store two(dir.file("two.dat"));
            ASSERT_FALSE(two.Add("one.example.com", domainRegex));
            ASSERT_FALSE(two.Add("two.example.com", domainRegex));
            ASSERT_FALSE(two.Save());
            good = readAll(dir.file("two.dat"));
        }
        struct Case {
            const char* name;
            std::string bytes;
        };
        // Four damaged forms: a truncated store, a foreign header, plain text and a zero-length
        // file. All must take the same recovery path.
        const Case cases[] = {
            {"truncated", good.substr(0, good.size() - 3)},
            {"foreign signature", std::string("\x0e\x0c\x00\x0b" "blkSettings\x03\x04\x00\x02", 19)},
            {"garbage", "not a list at all\n"},
            {"empty", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Each row gets its own TempDir, so the listing below sees only the files of that row.
            TempDir here;
            const std::string damaged = here.write("blocklist.dat", c.bytes);
            Lists lists;
            int runs = 0;
            LogCapture log;
            Error err = initializeBlocklist(lists, damaged, [&] {
                ++runs;
                // The run finds no file to replace, as at a first start.
                EXPECT_FALSE(std::filesystem::exists(damaged));
            });
            // Unlike the missing-file case, a damaged file makes the call return an error, though
            // the update still ran.
            EXPECT_TRUE(err);  // for the caller's "Unable to initialize blocklist" line
            EXPECT_EQ(runs, 1);
            std::vector<std::string> kept;
            // Exactly one file must remain: the renamed copy. The callable here writes nothing of
            // its own.
            for (const auto& e : std::filesystem::directory_iterator(here.path())) kept.push_back(e.path().string());
            ASSERT_EQ(kept.size(), 1u);
            // rfind with position 0 tests for a prefix. The kept name is the damaged path plus
            // ".damaged-" and some suffix.
            EXPECT_EQ(kept[0].rfind(damaged + ".damaged-", 0), 0u) << kept[0];
            // The copy set aside must hold the damaged bytes unchanged.
            EXPECT_EQ(readAll(kept[0]), c.bytes);
            bool warned = false;
            // At least one Warn line must name both the old path and the new one.
            for (const auto& [level, line] : log.lines())
                warned = warned || (level == Level::Warn && line.find(damaged) != std::string::npos &&
                                    line.find(kept[0]) != std::string::npos);
            EXPECT_TRUE(warned);
            // After the warning, the run ends with the same Debug line as a start with no file.
            EXPECT_EQ(log.lines().back(),
                      std::make_pair(Level::Debug, std::string("Blocklist does not exist.  Creating new Blocklist from update")));
        }
    }
    // An update run that fails unexpectedly does not stop start-up.
    {
        Lists lists;
        LogCapture log;
        // The exception thrown by the update is caught inside initializeBlocklist. The call still
        // returns no error, the list stays empty, and the last log line is Critical.
        EXPECT_FALSE(initializeBlocklist(lists, dir.file("other.dat"), [] { throw std::runtime_error("boom"); }));
        EXPECT_EQ(lists.blocklist.Count(), 0);
        EXPECT_EQ(log.lines().back().first, Level::Critical);
    }
}

}  // namespace
}  // namespace sv
