// Settings: the file layout, what loads from good, short, foreign and damaged files, the text
// form, and saves that fail without harming the previous file.
#include "state/settings.h"

#include <gtest/gtest.h>

#include "core/file.h"
#include "state_testing.h"
#include "typedstream/typedstream.h"

namespace sv {
namespace {

using testing::hex;
using testing::TempDir;

// The file that Save writes for a freshly constructed Settings, in hex text for hex() to turn into
// bytes; the spaces are only for reading.
const char* const kDefaultFile =
    "0E 0C 00 0B 62 6C 6B 53 65 74 74 69 6E 67 73  03 04 00 02  03 04 00 64"
    "  03 02 00 01  03 02 00 01  03 02 00 01"
    "  03 02 00 00  03 02 00 00  03 02 00 00  03 02 00 00  03 02 00 00  03 02 00 00"
    "  03 02 00 01";

// The eleven values in file order, for comparisons.
struct Values {
    int64_t limit;
    // The ten flags, in the order valuesOf lists them, which is the order in which they follow the
    // limit in the file.
    bool flags[10];
    // Defaulted equality compares the limit and each of the ten flags one by one, so a single
    // changed flag makes two Values differ.
    bool operator==(const Values&) const = default;
};

Values valuesOf(const Settings& s) {
    // The brace order here fixes what each slot of Values means; if a flag moved in this list,
    // every case below would compare it against the wrong expected value.
    return {s.HistoryLimit,
            {s.FilteringEnabled, s.BlockServerEnabled, s.CacheServerEnabled, s.TraverseBlocklistSubdomains,
             s.TraverseCustomBlocklistSubdomains, s.TraverseExternalBlocklistSubdomains,
             s.TraverseExceptionsSubdomains, s.TraverseExternalExceptionsSubdomains, s.ShowRequestQuerystring,
             s.EnableBlocklist}};
}

// What a Settings holds before any load: a limit of 50 and this flag pattern, as the first test
// checks.
const Values kDefaults = {50, {true, true, true, false, false, false, false, false, false, true}};

// Lets gtest print a failing Values compactly; kDefaults shows as "50 [1110000001]".
std::ostream& operator<<(std::ostream& os, const Values& v) {
    os << v.limit << " [";
    for (bool f : v.flags) os << f;
    return os << "]";
}

// A settings file built value by value.
std::string fileOf(const std::function<void(typedstream::Encoder&)>& write) {
    std::string bytes;
    // The encoder appends each value the callback writes to bytes, so the returned string is
    // exactly the file body.
    typedstream::Encoder enc(bytes);
    write(enc);
    return bytes;
}

// Constructing with a path reads nothing; Save returns an Error that is false on success, and the
// written file must match kDefaultFile byte for byte.
TEST(Settings, DefaultsSaveAsTheSixtyThreeByteFile) {
    TempDir dir;
    Settings s(dir.file("settings.dat"));
    EXPECT_EQ(valuesOf(s), kDefaults);
    ASSERT_FALSE(s.Save());
    EXPECT_EQ(testing::readAll(dir.file("settings.dat")), hex(kDefaultFile));
    EXPECT_EQ(hex(kDefaultFile).size(), 63u);
}

TEST(Settings, ChangedValuesSurviveSaveAndLoad) {
    TempDir dir;
    Settings s(dir.file("settings.dat"));
    // A negative limit reads back as -5, so the integer encoding keeps the sign.
    s.HistoryLimit = -5;
    s.FilteringEnabled = false;
    s.TraverseExceptionsSubdomains = true;
    s.ShowRequestQuerystring = true;
    s.EnableBlocklist = false;
    ASSERT_FALSE(s.Save());

    // A second object on the same path sees the saved values only after Load.
    Settings back(dir.file("settings.dat"));
    ASSERT_FALSE(back.Load());
    EXPECT_EQ(valuesOf(back), valuesOf(s));
    EXPECT_EQ(back.HistoryLimit, -5);
}

TEST(Settings, LoadOfForeignShortAndDamagedFiles) {
    // Writes the signature and a version number that a readable settings file starts with; any
    // encode error fails the test.
    auto head = [](typedstream::Encoder& e, int64_t version) {
        EXPECT_FALSE(e.encodeText("blkSettings"));
        EXPECT_FALSE(e.encodeInt(version));
    };
    auto flags = [](typedstream::Encoder& e, std::initializer_list<bool> values) {
        for (bool v : values) EXPECT_FALSE(e.encodeBool(v));
    };
    struct Case {
        const char* name;
        std::string file;
        std::string error;  // "" for none
        Values expected;
    };
    // Each case loads a file into fresh defaults and checks both the error text and the fields.
    // Load assigns values as it reads them and stops at the first one it cannot read, which leaves
    // every later field at its default.
    const std::vector<Case> cases = {
        {"foreign signature",
         fileOf([&](auto& e) {
             // A different signature is refused before any value is read, so the 200 after it
             // never reaches HistoryLimit.
             EXPECT_FALSE(e.encodeText("blkProfile"));
             EXPECT_FALSE(e.encodeInt(1));
             EXPECT_FALSE(e.encodeInt(200));
         }),
         "cannot read non-settings data file", kDefaults},
        {"version too new", fileOf([&](auto& e) {
             // Version 2 is refused while versions 0 and 1 are read; here too the limit after the
             // header is not applied.
             head(e, 2);
             EXPECT_FALSE(e.encodeInt(200));
         }),
         "settings version 2 is too new to read", kDefaults},
        {"empty file", "", "EOF", kDefaults},
        {"signature only", fileOf([&](auto& e) { EXPECT_FALSE(e.encodeText("blkSettings")); }), "EOF", kDefaults},
        {"only the history limit", fileOf([&](auto& e) {
             // Ending cleanly after a whole value gives "EOF" and keeps what was read:
             // HistoryLimit becomes 200 and all ten flags stay at their defaults.
             head(e, 1);
             EXPECT_FALSE(e.encodeInt(200));
         }),
         "EOF", {200, {true, true, true, false, false, false, false, false, false, true}}},
        {"version 0, limit 0 and every flag flipped", fileOf([&](auto& e) {
             // Every value differs from its default, so any field that Load skips or misplaces
             // shows up in the comparison.
             head(e, 0);
             EXPECT_FALSE(e.encodeInt(0));
             flags(e, {false, false, false, true, true, true, true, true, true, false});
         }),
         "", {0, {false, false, false, true, true, true, true, true, true, false}}},
        // A text where CacheServerEnabled belongs is skipped: that flag keeps its default and
        // the later ones still land in their own fields.
        {"wrong kind in the middle", fileOf([&](auto& e) {
             head(e, 1);
             EXPECT_FALSE(e.encodeInt(7));
             flags(e, {false, false});
             EXPECT_FALSE(e.encodeText("oops"));
             flags(e, {true, true, true, true, true, true, false});
         }),
         "", {7, {false, false, true, true, true, true, true, true, true, false}}},
        {"cut inside the last flag",
         fileOf([&](auto& e) {
             // Cut to 62 bytes, the tenth flag is only partly present. The message is "unexpected
             // EOF" rather than "EOF", and EnableBlocklist keeps its default true while the nine
             // flags before it load.
             head(e, 1);
             EXPECT_FALSE(e.encodeInt(7));
             flags(e, {false, false, false, true, true, true, true, true, true, false});
         }).substr(0, 62),
         "unexpected EOF", {7, {false, false, false, true, true, true, true, true, true, true}}},
    };
    // Each case gets its own directory, so no case reads a file written by another.
    for (const Case& c : cases) {
        TempDir dir;
        testing::writeAll(dir.file("settings.dat"), c.file);
        Settings s(dir.file("settings.dat"));
        Error err = s.Load();
        // An empty expected text means Load returned no error; the case name tags any failure with
        // its case.
        EXPECT_EQ(err.message(), c.error) << c.name;
        EXPECT_EQ(valuesOf(s), c.expected) << c.name;
    }
}

TEST(Settings, MissingFileKeepsDefaultsAndCreatesNothing) {
    TempDir dir;
    // A Settings constructed without a filename; setting the limit to 9 shows that
    // initializeSettings resets values to defaults rather than keeping the caller's.
    Settings s;
    s.HistoryLimit = 9;
    testing::LogCapture logs;
    Error err = initializeSettings(s, dir.file("settings.dat"));
    EXPECT_TRUE(err.is(ErrorKind::NotFound)) << err.message();
    EXPECT_TRUE(logs.has(Level::Info, "Loading Settings"));
    EXPECT_EQ(valuesOf(s), kDefaults);
    EXPECT_EQ(s.filename(), dir.file("settings.dat"));
    // Loading must leave the missing file missing.
    EXPECT_TRUE(statPath(dir.file("settings.dat")).is(ErrorKind::NotFound));
}

TEST(Settings, TextForm) {
    // The text form lists the filename, then each value in file order, with booleans written as
    // true or false.
    Settings s("C:/ProgramData/Kalnor/Sorvanta/data/settings.dat");
    EXPECT_EQ(s.String(),
              "settings[filename = C:/ProgramData/Kalnor/Sorvanta/data/settings.dat, HistoryLimit = 50, "
              "SorvantaServerEnabled = true, BlockServerEnabled = true, CacheServerEnabled = true, "
              "TraverseBlocklistSubdomains = false, TraverseCustomBlocklistSubdomains = false, "
              "TraverseExternalBlocklistSubdomains = false, TraverseExceptionsSubdomains = false, "
              "TraverseExternalExceptionsSubdomains = false, ShowRequestQuerystring = false, "
              "EnableBlocklist = true]");
    Settings unnamed;
    unnamed.HistoryLimit = -5;
    unnamed.EnableBlocklist = false;
    std::string text = unnamed.String();
    // rfind at position 0 is a prefix test: it returns 0 only when the text starts with the
    // expected head.
    EXPECT_EQ(text.rfind("settings[filename = , HistoryLimit = -5, ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(", EnableBlocklist = false]")) << text;
}

TEST(Settings, FailedSaveLeavesThePreviousFile) {
    TempDir dir;
    std::string path = dir.file("settings.dat");
    Settings s(path);
    // The first save writes the default file, which the failing save below must leave as it is.
    ASSERT_FALSE(s.Save());
    s.HistoryLimit = 500;
    {
        // With files capped at 16 bytes, the 63-byte file cannot be written, so Save reports an
        // error.
        testing::FileSizeLimit limit(16);
        EXPECT_TRUE(s.Save());
    }
    // After the failed save the file still holds the earlier bytes, with no truncated or partly
    // new content.
    EXPECT_EQ(testing::readAll(path), hex(kDefaultFile));
    EXPECT_EQ(s.HistoryLimit, 500);  // memory keeps the new value

    // Nowhere to write at all: a missing directory, or a directory in the file's place.
    EXPECT_TRUE(Settings(dir.file("missing/settings.dat")).Save());
    // A directory at the target path makes the save fail, and the check that follows confirms the
    // directory is still there.
    ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0700), 0);
    EXPECT_TRUE(Settings(dir.file("taken")).Save());
    EXPECT_TRUE(isDirectory(dir.file("taken")));
}

}  // namespace
}  // namespace sv
