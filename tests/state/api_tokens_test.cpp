// API tokens: a secret is shown once and only its hash is kept, revoked and unknown secrets are
// refused, last use is noted without a write per request, and a damaged file is kept aside.
#include "state/api_tokens.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sv {
namespace {

using testing::TempDir;

TEST(ApiTokens, OnlyTheHashIsKeptAndTheSecretWorksUntilRevoked) {
    TempDir dir;
    ApiTokens tokens;
    // initialize returns an error value that is false on success; the file does not exist yet
    // here.
    ASSERT_FALSE(tokens.initialize(dir / "api-tokens.json"));
    Result<NewApiToken> made = tokens.Create("  home assistant ", TokenScope::Full, 1000);
    ASSERT_FALSE(made.error) << made.error.message();
    const std::string secret = made.value.secret;
    // The secret is a 4-character prefix plus 64 more characters. Those 64 must appear nowhere in
    // the file, while the hex SHA-256 of the whole secret must.
    EXPECT_EQ(secret.size(), 4u + 64u);
    // The name comes back with the spaces at both ends trimmed.
    EXPECT_EQ(made.value.token.name, "home assistant");

    std::string file = testing::readAll(dir / "api-tokens.json");
    EXPECT_EQ(file.find(secret.substr(4)), std::string::npos) << "the secret is never stored";
    EXPECT_NE(file.find(crypto::hex(crypto::sha256(secret))), std::string::npos);

    std::optional<ApiToken> who = tokens.Authenticate(secret, 2000);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->scope, TokenScope::Full);
    // A successful Authenticate stamps lastUsed with the time passed in.
    EXPECT_EQ(who->lastUsed, 2000);

    std::string wrong = secret;
    // Changes only the last character, so the rejected value differs from the real secret by one
    // character.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // All of these are refused: the one-character change, the bare prefix, the empty string, the
    // secret without its prefix, and the secret with an extra character.
    for (const std::string& s : {wrong, std::string("svt_"), std::string(), secret.substr(4), secret + "0"})
        EXPECT_FALSE(tokens.Authenticate(s, 2000)) << s;

    // Another program instance reading the file knows the token.
    ApiTokens reread;
    ASSERT_FALSE(reread.initialize(dir / "api-tokens.json"));
    // A second object reading the same file knows the token, so Create has already written it to
    // disk.
    EXPECT_TRUE(reread.Authenticate(secret, 2001));

    ASSERT_FALSE(tokens.Revoke(made.value.token.id));
    EXPECT_FALSE(tokens.Authenticate(secret, 2002));
    // Revoking the same id a second time reports NotFound.
    EXPECT_TRUE(tokens.Revoke(made.value.token.id).is(ErrorKind::NotFound));
    // reread keeps its in-memory tokens until reload; after reloading, the revoked token is gone.
    ASSERT_FALSE(reread.reload());
    EXPECT_FALSE(reread.Authenticate(secret, 2003)) << "revoked on disk";
}

TEST(ApiTokens, LastUseIsWrittenAtMostEveryFewMinutes) {
    TempDir dir;
    ApiTokens tokens;
    ASSERT_FALSE(tokens.initialize(dir / "api-tokens.json"));
    std::string secret = tokens.Create("monitor", TokenScope::ReadOnly, 1000).value.secret;
    ASSERT_TRUE(tokens.Authenticate(secret, 5000));  // the first use after the start is written
    std::string written = testing::readAll(dir / "api-tokens.json");
    // 49 more uses within 50 seconds must leave the file byte for byte as it was after the first
    // use.
    for (int64_t t = 5001; t < 5050; ++t) ASSERT_TRUE(tokens.Authenticate(secret, t));
    EXPECT_EQ(testing::readAll(dir / "api-tokens.json"), written) << "no write per request";
    EXPECT_EQ(tokens.List()[0].lastUsed, 5049) << "while the page sees every use";
    // Flush writes the held-back last use, so "5049" now appears in the file.
    ASSERT_FALSE(tokens.Flush());
    EXPECT_NE(testing::readAll(dir / "api-tokens.json").find("5049"), std::string::npos);

    // A reload (a restore) keeps what this machine knows of the tokens' use.
    ASSERT_FALSE(tokens.reload());
    EXPECT_EQ(tokens.List()[0].lastUsed, 5049);
}

TEST(ApiTokens, NamesAndCountAreBounded) {
    TempDir dir;
    ApiTokens tokens;
    ASSERT_FALSE(tokens.initialize(dir / "api-tokens.json"));
    // Refused names: empty, all spaces, 65 characters long, and one containing a tab.
    for (std::string name : {std::string(""), std::string("   "), std::string(65, 'n'), std::string("tab\there")})
        EXPECT_TRUE(tokens.Create(name, TokenScope::Full, 1).error) << name;
    // Duplicate names are accepted: kMaxTokens tokens all named "t" are created.
    for (size_t i = 0; i < ApiTokens::kMaxTokens; ++i) ASSERT_FALSE(tokens.Create("t", TokenScope::Full, 1).error);
    // The next Create fails with a message containing "At most".
    EXPECT_NE(tokens.Create("one more", TokenScope::Full, 1).error.message().find("At most"), std::string::npos);
}

TEST(ApiTokens, ADamagedFileIsKeptAsideAndRefusedWhole) {
    testing::LogCapture log;
    TempDir dir;
    // Each text is damaged in one way: not JSON, a short id and hash, an unknown scope, or a
    // foreign format string.
    const char* damaged[] = {
        "not json",
        R"({"format": "sorvanta api tokens 1", "tokens": [{"id": "abc", "name": "x", "scope": "full", "sha256": "00", "created": 1}]})",
        R"({"format": "sorvanta api tokens 1", "tokens": [{"id": "0123456789ab", "name": "x", "scope": "admin",)"
        R"( "sha256": "0000000000000000000000000000000000000000000000000000000000000000", "created": 1}]})",
        R"({"format": "something else", "tokens": []})",
    };
    for (const char* text : damaged) {
        // Each case gets its own directory, so the one-entry count below sees only that case's
        // file.
        TempDir d;
        testing::writeAll(d / "api-tokens.json", text);
        ApiTokens tokens;
        EXPECT_TRUE(tokens.initialize(d / "api-tokens.json")) << text;
        // The whole file is refused; no token is loaded, not even part of the list.
        EXPECT_TRUE(tokens.List().empty());
        EXPECT_FALSE(testing::exists(d / "api-tokens.json")) << "kept aside: " << text;
        // The name is gone but one entry remains: the damaged file, moved aside.
        EXPECT_EQ(testing::listDir(d.path()).size(), 1u);
    }
}

}  // namespace
}  // namespace sv
