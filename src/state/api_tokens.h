// ApiTokens: the tokens scripts use for the JSON API, kept in "api-tokens.json" in the data
// directory. A token's secret is shown once when it is made; only its SHA-256 is stored, and a
// presented secret is compared with every stored hash in constant time. When a token was last
// used is kept in memory and written at most every few minutes (and at stop), not per request.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv {

inline constexpr std::string_view kApiTokensFileName = "api-tokens.json";

enum class TokenScope { ReadOnly, Full };

std::string_view scopeName(TokenScope scope);  // "read-only", "full"
std::optional<TokenScope> parseScope(std::string_view text);

struct ApiToken {
    std::string id;      // 12 hex digits, shown and used to revoke
    std::string name;    // what the administrator called it
    TokenScope scope = TokenScope::ReadOnly;
    std::string sha256;  // hex SHA-256 of the secret
    int64_t created = 0;   // seconds since the epoch
    int64_t lastUsed = 0;  // seconds since the epoch; 0: never
};

struct NewApiToken {
    ApiToken token;
    std::string secret;  // "svt_" and 64 hex digits; not kept anywhere
};

// The file's text; without last-used times for a backup, which then stays the same while only
// the use of the tokens changes.
std::string encodeApiTokens(const std::vector<ApiToken>& tokens, bool withLastUsed = true);
// Every entry must be whole and well-formed: a damaged file is refused as a whole.
Result<std::vector<ApiToken>> decodeApiTokens(std::string_view text);

class ApiTokens {
public:
    static constexpr std::size_t kMaxTokens = 100;
    static constexpr std::size_t kMaxName = 64;
    static constexpr int64_t kFlushEvery = 300;  // seconds between writes of last-used times

    // Reads `path` (none: no tokens). A damaged file is kept aside and the error returned.
    Error initialize(std::string path);
    // Reads the file again (after a restore); last-used times known here are kept.
    Error reload();

    std::vector<ApiToken> List() const;
    // A new token with a fresh secret, saved at once. Refusals read "Error:  ..." for the page.
    Result<NewApiToken> Create(std::string_view name, TokenScope scope, int64_t now);
    // Removes the token and saves; an unknown id is an error of kind NotFound.
    Error Revoke(std::string_view id);
    // The token whose secret this is, noting its use at `now`; none when no token matches.
    std::optional<ApiToken> Authenticate(std::string_view secret, int64_t now);
    // Writes the last-used times when they changed since the last write.
    Error Flush();
    std::string path() const;

private:
    Error saveLocked();

    mutable std::mutex mu_;
    std::string path_;
    std::vector<ApiToken> tokens_;
    bool dirty_ = false;  // last-used times not yet written
    int64_t lastWrite_ = 0;
};

}  // namespace sv
