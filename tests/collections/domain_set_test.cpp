// DomainSet against std::unordered_set: random inserts, erases, bulk loads and compaction.
#include "collections/domain_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/log.h"

namespace sv {
namespace {

// Names from a tiny alphabet so that repeats are common; some long enough for a two-byte
// length prefix and for every branch of the hash.
std::string randomName(std::mt19937_64& rng) {
    // The fixed lengths include 0 and values on each side of 16 and 128, up to 300.
    static const size_t lengths[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 33, 127, 128, 300};
    size_t len = lengths[rng() % std::size(lengths)];
    // Half the longer picks are replaced by 1 to 24 characters, so short names, and hence repeats,
    // stay common.
    if (len > 4 && rng() % 2) len = 1 + rng() % 24;
    std::string s(len, 'a');
    // The literal's first four characters include a NUL byte, so names with embedded zero bytes
    // are stored and looked up too.
    for (char& c : s) c = "ab.\0"[rng() % 4];
    return s;
}

// Collects the names reported by forEach into a sorted set, and fails if any name is reported
// twice.
std::set<std::string> members(const DomainSet& set) {
    std::set<std::string> out;
    set.forEach([&](std::string_view name) { EXPECT_TRUE(out.emplace(name).second) << "listed twice"; });
    return out;
}

// Checks the set's size, the full list of its names, and contains() for every expected name.
void expectSame(const DomainSet& set, const std::unordered_set<std::string>& want) {
    ASSERT_EQ(set.size(), want.size());
    EXPECT_EQ(members(set), std::set<std::string>(want.begin(), want.end()));
    for (const std::string& name : want) EXPECT_TRUE(set.contains(name)) << name.size();
}

// Per step, 3/8 insert, 2/8 erase, 1/8 lookup and 1/8 compactIfWasteful. A full compact happens
// only when case 7 falls on a step ending in 007. insert must report true only for a new name, and
// erase only for a present one.
TEST(DomainSet, MatchesReferenceUnderRandomEdits) {
    std::mt19937_64 rng(7);
    DomainSet set;
    std::unordered_set<std::string> want;
    for (int step = 0; step < 30000; ++step) {
        std::string name = randomName(rng);
        switch (rng() % 8) {
        case 0: case 1: case 2:
            ASSERT_EQ(set.insert(name), want.insert(name).second);
            break;
        case 3: case 4:
            ASSERT_EQ(set.erase(name), want.erase(name) == 1);
            break;
        case 5:
            ASSERT_EQ(set.contains(name), want.count(name) == 1);
            break;
        case 6:
            set.compactIfWasteful();
            break;
        case 7:
            if (step % 1000 == 7) set.compact();
            break;
        }
    }
    expectSame(set, want);
    set.compact();
    // After a full compact, no arena bytes are left unused.
    EXPECT_EQ(set.garbageBytes(), 0u);
    expectSame(set, want);
    for (const std::string& name : std::vector<std::string>(want.begin(), want.end())) ASSERT_TRUE(set.erase(name));
    EXPECT_EQ(set.size(), 0u);
    // The empty name was a member during the run; once erased it must not be found.
    EXPECT_FALSE(set.contains(""));
}

// indexPending reports one offset per appended name, in order. A repeat and a name already in the
// set point at their existing entry. Size 4 counts "kept.example", "a.example", "" and the
// 200-byte name. The repeated copies left in the arena are garbage until compact.
TEST(DomainSet, BulkLoadIndexesPendingNamesAndReportsCanonicalEntries) {
    DomainSet set;
    set.insert("kept.example");
    const std::vector<std::string> file = {"a.example", "kept.example", "", "a.example", std::string(200, 'x')};
    for (const std::string& name : file) set.appendPending(name);
    // Pending names are not members yet.
    EXPECT_FALSE(set.contains("a.example"));

    std::vector<uint64_t> offsets;
    set.indexPending([&](uint64_t offset) { offsets.push_back(offset); });
    ASSERT_EQ(offsets.size(), file.size());
    for (size_t i = 0; i < file.size(); ++i) EXPECT_EQ(set.nameAt(offsets[i]), file[i]);
    EXPECT_EQ(offsets[0], offsets[3]) << "a repeat points at the first entry";
    EXPECT_EQ(offsets[1], set.find("kept.example"));
    EXPECT_EQ(set.size(), 4u);
    EXPECT_GT(set.garbageBytes(), 0u);

    set.compact();
    expectSame(set, {"kept.example", "a.example", "", std::string(200, 'x')});
}

TEST(DomainSet, TruncatePendingDropsOnlyTheLaterNames) {
    DomainSet set;
    set.appendPending("one.example");
    size_t mark = set.arenaSize();
    set.appendPending("two.example");
    // Cuts the arena back to the size recorded before "two.example" was appended, so only
    // "one.example" gets indexed.
    set.truncatePending(mark);
    set.indexPending();
    expectSame(set, {"one.example"});

    set.appendPending("three.example");
    // Drops the appended but unindexed name; the set stays usable for plain inserts.
    set.discardPending();
    EXPECT_TRUE(set.insert("four.example"));
    expectSame(set, {"one.example", "four.example"});
}

// A reservation with nothing indexed into it must be fully released by shrinkArena.
TEST(DomainSet, ArenaReservedForNothingIsGivenBack) {
    DomainSet set;
    set.reserveArena(100);
    set.indexPending();
    set.shrinkArena();
    EXPECT_EQ(set.memoryBytes(), 0u);
    EXPECT_TRUE(set.insert("after.example"));
    set.shrinkArena();
    expectSame(set, {"after.example"});
}

// A moved-from set must report empty, find nothing and accept inserts; it can then be assigned
// from another set.
TEST(DomainSet, MovedFromSetIsEmptyAndUsable) {
    DomainSet a;
    for (int i = 0; i < 1000; ++i) a.insert(format("n%d.example", i));
    DomainSet b = std::move(a);
    EXPECT_EQ(b.size(), 1000u);
    EXPECT_TRUE(b.contains("n999.example"));
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_FALSE(a.contains("n1.example"));
    EXPECT_TRUE(a.insert("again.example"));
    a = std::move(b);
    EXPECT_EQ(a.size(), 1000u);
}

}  // namespace
}  // namespace sv
