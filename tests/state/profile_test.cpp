// Profile: bcrypt hashes in and out of the file, fall-backs at start, refusal of unusable
// hashes, and that the hash never shows.
#include "state/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.h"
#include "state_testing.h"
#include "typedstream/typedstream.h"

namespace sv {
namespace {

using testing::hex;
using testing::TempDir;

// bcrypt of "secret", $2a$, cost 10.
const std::string kSecretHash = "$2a$10$KBCwKxOzLha2MUDgW0PjXe5iC0KgerkTIWLGUoONajjj98vdFiyt2";
// The 18 bytes that begin every profile file this test writes or expects. They are compared whole,
// never taken apart.
const std::string kHead = hex("0D 0C 00 0A 62 6C 6B 50 72 6F 66 69 6C 65  03 04 00 02");

// Builds a file in the encoding Profile reads: a text signature, an integer version and the hash
// as bytes, so each case can vary one part. The encode calls return an error value, hence
// EXPECT_FALSE.
std::string profileFile(std::string_view signature, int64_t version, std::string_view hash) {
    std::string bytes;
    typedstream::Encoder enc(bytes);
    EXPECT_FALSE(enc.encodeText(signature));
    EXPECT_FALSE(enc.encodeInt(version));
    EXPECT_FALSE(enc.encodeBytes(hash));
    return bytes;
}

// Keeps only the match flag of CheckPassword and drops the reason.
bool accepts(const Profile& p, std::string_view password) { return p.CheckPassword(password).first; }

TEST(Profile, StoredHashLoadsChecksAndSavesAsTheEightyTwoByteFile) {
    TempDir dir;
    std::string file = kHead + hex("3F 0A 00 3C") + kSecretHash;
    // kHead, 4 more bytes and the 60-character hash: 18 + 4 + 60 = 82.
    ASSERT_EQ(file.size(), 82u);
    testing::writeAll(dir.file("in.dat"), file);

    Profile p(dir.file("in.dat"));
    ASSERT_FALSE(p.Load());
    auto [match, err] = p.CheckPassword("secret");
    EXPECT_TRUE(match);
    EXPECT_FALSE(err) << err.message();
    // Near misses: a case change, a trailing space, the empty string and a prefix. Each must give
    // no match and an error.
    for (std::string_view wrong : {"Secret", "secret ", "", "secre"}) {
        auto [m, e] = p.CheckPassword(wrong);
        EXPECT_FALSE(m) << wrong;
        EXPECT_TRUE(e) << wrong;
    }

    // Removing the file first shows that Save writes it anew from memory, and the bytes match what
    // was loaded.
    ASSERT_EQ(::unlink(dir.file("in.dat").c_str()), 0);
    ASSERT_FALSE(p.Save());
    EXPECT_EQ(testing::readAll(dir.file("in.dat")), file);
}

TEST(Profile, NoPasswordSavesAnEmptyByteSequence) {
    TempDir dir;
    Profile p(dir.file("profile.dat"));
    ASSERT_FALSE(p.Save());
    // With no password set, the hash part is an empty byte sequence, 22 bytes in all.
    EXPECT_EQ(testing::readAll(dir.file("profile.dat")), kHead + hex("03 0A 00 00"));
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("profile.dat").c_str(), &st), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Profile, SetPasswordReplacesTheHashInMemory) {
    TempDir dir;
    Profile p(dir.file("profile.dat"));
    ASSERT_FALSE(p.SetPassword("first"));
    EXPECT_TRUE(accepts(p, "first"));
    ASSERT_FALSE(p.SetPassword("second"));
    EXPECT_FALSE(accepts(p, "first"));
    EXPECT_TRUE(accepts(p, "second"));
    // SetPassword changes memory only; the file does not exist until Save.
    EXPECT_TRUE(statPath(dir.file("profile.dat")).is(ErrorKind::NotFound));

    // A fresh salt every time; the saved hash is the 60-character $2a$ cost-10 form.
    ASSERT_FALSE(p.Save());
    std::string once = testing::readAll(dir.file("profile.dat"));
    ASSERT_FALSE(p.SetPassword("second"));
    ASSERT_FALSE(p.Save());
    std::string twice = testing::readAll(dir.file("profile.dat"));
    ASSERT_EQ(once.size(), 82u);
    EXPECT_EQ(once.substr(0, 22), kHead + hex("3F 0A 00 3C"));
    EXPECT_EQ(once.substr(22, 7), "$2a$10$");
    // Setting the same password again gives a different file because the salt is new, while the
    // size, the head and "$2a$10$" stay the same.
    EXPECT_NE(once, twice);

    Profile back(dir.file("profile.dat"));
    ASSERT_FALSE(back.Load());
    // A fresh Profile loads the saved file and accepts the password.
    EXPECT_TRUE(accepts(back, "second"));
}

TEST(Profile, PasswordsThatBcryptWouldCutAreRefused) {
    Profile p;
    // 72 bytes is the longest password tried that is accepted.
    ASSERT_FALSE(p.SetPassword(std::string(72, 'p')));
    EXPECT_TRUE(accepts(p, std::string(72, 'p')));
    // Longer than bcrypt reads, or with a zero byte that would end the C string early.
    for (const std::string& bad : {std::string(73, 'p'), std::string("pass\0word", 9)}) {
        // SetPassword returns an error for each and keeps the previous hash.
        EXPECT_TRUE(p.SetPassword(bad)) << bad.size();
        EXPECT_TRUE(accepts(p, std::string(72, 'p')));  // the old password stays in force
    }
    ASSERT_FALSE(p.SetPassword("pass"));
    // Even with "pass" in force, a check with a zero byte after it is refused with a reason, not
    // matched on the part before the zero.
    auto [match, err] = p.CheckPassword(std::string("pass\0word", 9));
    EXPECT_FALSE(match);
    EXPECT_TRUE(err);
}

TEST(Profile, LoadRefusesForeignAndNewerFiles) {
    struct Case {
        const char* name;
        std::string file;
        std::string error;
    };
    // Cases: a foreign signature, version 3, an empty file and a head with no hash. Each Load
    // error message must match exactly, and no password is accepted afterwards.
    const std::vector<Case> cases = {
        {"foreign", profileFile("blkSettings", 1, kSecretHash), "cannot read non-profile data file"},
        {"too new", profileFile("blkProfile", 3, kSecretHash), "profile version 3 is too new to read"},
        {"empty", "", "EOF"},
        {"no hash", kHead, "EOF"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        testing::writeAll(dir.file("profile.dat"), c.file);
        Profile p(dir.file("profile.dat"));
        EXPECT_EQ(p.Load().message(), c.error) << c.name;
        EXPECT_FALSE(accepts(p, "secret")) << c.name;
    }
}

TEST(Profile, UnusableStoredHashFailsEveryCheckWithAReason) {
    // Copies kSecretHash and writes text over it at the given position.
    auto changed = [](size_t at, std::string_view text) {
        std::string hash = kSecretHash;
        hash.replace(at, text.size(), text);
        return hash;
    };
    // Each hash breaks one part of the form: its length, the leading '$', the version digit, the
    // cost, a cost digit, or a salt character.
    const std::vector<std::pair<const char*, std::string>> hashes = {
        {"too short", kSecretHash.substr(0, 40)},
        {"no $ prefix", changed(0, "x")},
        {"unknown version", changed(1, "3")},
        {"cost 99", changed(4, "99")},
        {"cost not a number", changed(5, "x")},
        {"bad salt character", changed(10, "!")},
    };
    for (const auto& [name, hash] : hashes) {
        TempDir dir;
        testing::writeAll(dir.file("profile.dat"), profileFile("blkProfile", 1, hash));
        Profile p(dir.file("profile.dat"));
        // Load succeeds; the damage shows only when a password is checked.
        ASSERT_FALSE(p.Load()) << name;
        for (std::string_view password : {"secret", ""}) {
            auto [match, err] = p.CheckPassword(password);
            EXPECT_FALSE(match) << name;
            EXPECT_FALSE(err.message().empty()) << name;
            // The reason must not quote the stored hash.
            EXPECT_EQ(err.message().find(hash), std::string::npos) << name;
        }
    }
}

TEST(Profile, InitializeFallsBackToTheInitialPasswordInMemoryOnly) {
    enum File { None, Foreign, Valid };
    struct Case {
        const char* name;
        File file;
        std::string initial;
        std::vector<std::string> accepted, refused;
    };
    // The initial password applies only when the file is missing or cannot be read; a valid file's
    // hash takes precedence.
    const std::vector<Case> cases = {
        {"no file, no initial password", None, "", {}, {"", "secret", "init"}},
        {"no file, initial password", None, "init", {"init"}, {"", "secret"}},
        {"foreign file, initial password", Foreign, "init", {"init"}, {"secret"}},
        {"valid file wins", Valid, "init", {"secret"}, {"init", ""}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.file("profile.dat");
        std::string before;
        if (c.file == Foreign) before = profileFile("blkSettings", 1, kSecretHash);
        if (c.file == Valid) before = profileFile("blkProfile", 1, kSecretHash);
        if (c.file != None) testing::writeAll(path, before);

        // Default-constructed; initializeProfile gives it the path.
        Profile p;
        testing::LogCapture logs;
        (void)initializeProfile(p, path, c.initial);  // what it loaded shows in the passwords accepted
        for (const std::string& pw : c.accepted) EXPECT_TRUE(accepts(p, pw)) << c.name << ": " << pw;
        for (const std::string& pw : c.refused) EXPECT_FALSE(accepts(p, pw)) << c.name << ": " << pw;
        // initializeProfile writes nothing: with no file, none is created, and an existing file
        // keeps its bytes.
        if (c.file == None) EXPECT_TRUE(statPath(path).is(ErrorKind::NotFound)) << c.name;
        else EXPECT_EQ(testing::readAll(path), before) << c.name;
        // Every case logs the load at Info and the profile's text, which shows the path, at Trace.
        EXPECT_TRUE(logs.has(Level::Info, "Loading Profile")) << c.name;
        EXPECT_TRUE(logs.has(Level::Trace, "profile = profile[filename = " + path + "]")) << c.name;
    }
}

TEST(Profile, TheHashNeverShowsInTextOrLog) {
    TempDir dir;
    testing::writeAll(dir.file("profile.dat"), profileFile("blkProfile", 1, kSecretHash));
    testing::LogCapture logs;
    Profile p;
    ASSERT_FALSE(initializeProfile(p, dir.file("profile.dat"), ""));
    EXPECT_TRUE(accepts(p, "secret"));
    EXPECT_FALSE(accepts(p, "guess"));
    ASSERT_FALSE(p.SetPassword("changed"));
    EXPECT_TRUE(logs.has(Level::Debug, "Setting new password"));
    EXPECT_TRUE(logs.has(Level::Trace, "Checking Basic Auth Password.  Result = true"));
    EXPECT_TRUE(logs.has(Level::Trace, "Checking Basic Auth Password.  Result = false"));
    // No captured line may contain the "$2a$" form or either password in clear.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.second.find("$2a$"), std::string::npos) << line.second;
        EXPECT_EQ(line.second.find("secret"), std::string::npos) << line.second;
        EXPECT_EQ(line.second.find("changed"), std::string::npos) << line.second;
    }
    Profile usual("C:/ProgramData/Kalnor/Sorvanta/data/profile.dat");
    ASSERT_FALSE(usual.SetPassword("x"));
    // String() shows only the file name, even after a password is set.
    EXPECT_EQ(usual.String(), "profile[filename = C:/ProgramData/Kalnor/Sorvanta/data/profile.dat]");
}

TEST(Profile, FailedSaveLeavesThePreviousFile) {
    TempDir dir;
    std::string path = dir.file("profile.dat");
    Profile p(path);
    ASSERT_FALSE(p.Save());
    ASSERT_FALSE(p.SetPassword("new"));
    {
        testing::FileSizeLimit limit(30);
        // While the limit is in force, Save returns an error; the limit ends with the block.
        EXPECT_TRUE(p.Save());
    }
    // The file still holds the earlier no-password content, so the failed Save left it untouched.
    EXPECT_EQ(testing::readAll(path), kHead + hex("03 0A 00 00"));
    EXPECT_TRUE(accepts(p, "new"));  // in force in memory until restart
    // Saving into a directory that does not exist returns an error.
    EXPECT_TRUE(Profile(dir.file("missing/profile.dat")).Save());
}

}  // namespace
}  // namespace sv
