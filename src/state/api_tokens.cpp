// The API tokens file and the token checks.
#include "state/api_tokens.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/file.h"
#include "core/log.h"
#include "core/text.h"

namespace sv {
namespace {

using nlohmann::json;

// The file's "format" field must equal this text exactly; decodeApiTokens refuses any other value.
constexpr std::string_view kFormat = "sorvanta api tokens 1";
constexpr std::string_view kSecretPrefix = "svt_";
// The 32 random bytes become 64 hex digits after the four-character prefix, so every secret is 68
// characters long. Authenticate refuses any other length before hashing.
constexpr std::size_t kSecretBytes = 32;
// Six random bytes give the 12-hex-digit id.
constexpr std::size_t kIdBytes = 6;

// Accepts only the digits 0-9 and a-f, at exactly the given length. For example, 12 for an id and
// 64 for a SHA-256.
bool isHex(std::string_view s, std::size_t length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Printable text without line ends or tabs: what a name may hold.
bool printableName(std::string_view s) {
    // The cast matters where char is signed. Without it, bytes of multibyte UTF-8 characters (0x80
    // and up) would compare as negative and be refused.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

// The raw bytes are wiped once they are hex-encoded. When no random bytes are available, only the
// error is set.
Result<std::string> randomHex(std::size_t bytes) {
    Result<std::string> r;
    std::string raw(bytes, '\0');
    if (!crypto::randomBytes(raw.data(), raw.size())) {
        r.error = Error("Error:  No random bytes are available for a token");
        return r;
    }
    r.value = crypto::hex(raw);
    crypto::cleanse(raw.data(), raw.size());
    return r;
}

}  // namespace

// Any scope other than Full is named "read-only".
std::string_view scopeName(TokenScope scope) { return scope == TokenScope::Full ? "full" : "read-only"; }

std::optional<TokenScope> parseScope(std::string_view text) {
    if (text == "full") return TokenScope::Full;
    if (text == "read-only") return TokenScope::ReadOnly;
    return std::nullopt;
}

std::string encodeApiTokens(const std::vector<ApiToken>& tokens, bool withLastUsed) {
    json list = json::array();
    for (const ApiToken& t : tokens) {
        json item = {{"id", t.id},           {"name", t.name},       {"scope", scopeName(t.scope)},
                     {"sha256", t.sha256},   {"created", t.created}};
        // Without last-used times, the encoded text changes only when tokens are created or
        // revoked.
        if (withLastUsed) item["lastUsed"] = t.lastUsed;
        list.push_back(std::move(item));
    }
    json doc = {{"format", kFormat}, {"tokens", std::move(list)}};
    return doc.dump(2) + "\n";
}

Result<std::vector<ApiToken>> decodeApiTokens(std::string_view text) {
    Result<std::vector<ApiToken>> r;
    // Parsing with exceptions turned off yields a discarded value for malformed JSON, which the
    // first check below catches.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    // Clears the entries already collected, so a failed result never carries a partial list.
    auto fail = [&](std::string why) {
        r.value.clear();
        r.error = Error("api tokens file: " + why);
        return r;
    };
    if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
    if (!doc.contains("format") || doc["format"] != kFormat) return fail("not a Sorvanta API tokens file");
    if (!doc.contains("tokens") || !doc["tokens"].is_array()) return fail("no token list");
    // The count is checked before any entry. A file with more than 100 entries fails even if each
    // entry is valid.
    if (doc["tokens"].size() > ApiTokens::kMaxTokens) return fail("too many tokens");
    for (const json& item : doc["tokens"]) {
        if (!item.is_object()) return fail("an entry is not an object");
        // Returns null for a key that is missing or not a string, so an id given as a JSON number
        // counts as missing.
        auto text = [&](const char* key) -> const std::string* {
            auto it = item.find(key);
            return it != item.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
        };
        // A missing optional key succeeds and leaves out untouched, so lastUsed stays 0 (never
        // used). Non-integers and negative values fail.
        auto number = [&](const char* key, bool required, int64_t& out) {
            auto it = item.find(key);
            if (it == item.end()) return !required;
            if (!it->is_number_integer()) return false;
            out = it->get<int64_t>();
            return out >= 0;
        };
        ApiToken t;
        const std::string *id = text("id"), *name = text("name"), *scope = text("scope"), *hash = text("sha256");
        if (!id || !isHex(*id, kIdBytes * 2)) return fail("an entry has no valid id");
        // The name must be 1 to 64 bytes of printable text. Unlike Create, no trimming is applied
        // here.
        if (!name || name->empty() || name->size() > ApiTokens::kMaxName || !printableName(*name))
            return fail("token " + *id + " has no valid name");
        std::optional<TokenScope> s = scope ? parseScope(*scope) : std::nullopt;
        if (!s) return fail("token " + *id + " has no valid scope");
        // 64 hex digits are the 32 bytes of a SHA-256.
        if (!hash || !isHex(*hash, 64)) return fail("token " + *id + " has no valid hash");
        if (!number("created", true, t.created) || !number("lastUsed", false, t.lastUsed))
            return fail("token " + *id + " has no valid times");
        // A repeated id fails the whole file. The linear search stays small because of the
        // 100-entry limit.
        bool taken = std::any_of(r.value.begin(), r.value.end(), [&](const ApiToken& o) { return o.id == *id; });
        if (taken) return fail("token " + *id + " is listed twice");
        t.id = *id;
        t.name = *name;
        t.scope = *s;
        t.sha256 = *hash;
        r.value.push_back(std::move(t));
    }
    return r;
}

Error ApiTokens::initialize(std::string path) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
    tokens_.clear();
    dirty_ = false;
    Result<std::string> file = readFile(path_);
    // A missing file is not an error: the store starts empty, and the first save creates the file.
    if (file.error) return file.error.is(ErrorKind::NotFound) ? Error() : file.error;
    Result<std::vector<ApiToken>> decoded = decodeApiTokens(file.value);
    if (decoded.error) {
        (void)keepDamagedFile(path_, decoded.error);
        return decoded.error;
    }
    tokens_ = std::move(decoded.value);
    return {};
}

Error ApiTokens::reload() {
    std::lock_guard lock(mu_);
    std::vector<ApiToken> next;
    Result<std::string> file = readFile(path_);
    // On a read or decode error, tokens_ keeps its current contents. A missing file replaces the
    // list with an empty one.
    if (file.error && !file.error.is(ErrorKind::NotFound)) return file.error;
    if (!file.error) {
        Result<std::vector<ApiToken>> decoded = decodeApiTokens(file.value);
        if (decoded.error) return decoded.error;
        next = std::move(decoded.value);
    }
    // A last-used time is carried over only when both the id and the hash match, and the later
    // time wins. For example, memory 900 and file 600 keep 900. A token with the same id but a new
    // secret keeps the file's time.
    for (ApiToken& t : next) {
        for (const ApiToken& old : tokens_)
            if (old.id == t.id && old.sha256 == t.sha256) t.lastUsed = std::max(t.lastUsed, old.lastUsed);
    }
    tokens_ = std::move(next);
    return {};
}

std::vector<ApiToken> ApiTokens::List() const {
    std::lock_guard lock(mu_);
    return tokens_;
}

std::string ApiTokens::path() const {
    std::lock_guard lock(mu_);
    return path_;
}

Result<NewApiToken> ApiTokens::Create(std::string_view name, TokenScope scope, int64_t now) {
    Result<NewApiToken> r;
    // Leading and trailing blanks are removed before the checks, so "  ci  " is stored as "ci".
    std::string trimmed(trimSpace(name));
    if (trimmed.empty()) {
        r.error = Error("Error:  A token needs a name");
        return r;
    }
    if (trimmed.size() > kMaxName || !printableName(trimmed)) {
        r.error = Error(format("Error:  A token's name is at most %d printable characters", kMaxName));
        return r;
    }
    Result<std::string> id = randomHex(kIdBytes), secret = randomHex(kSecretBytes);
    if (id.error || secret.error) {
        r.error = id.error ? id.error : secret.error;
        return r;
    }
    std::lock_guard lock(mu_);
    // The limit is checked under the lock, so two concurrent Creates cannot both pass at 99
    // tokens.
    if (tokens_.size() >= kMaxTokens) {
        r.error = Error(format("Error:  At most %d tokens can exist; revoke one first", kMaxTokens));
        return r;
    }
    r.value.secret = std::string(kSecretPrefix) + secret.value;
    crypto::cleanse(secret.value.data(), secret.value.size());
    ApiToken& t = r.value.token;
    t.id = id.value;
    t.name = trimmed;
    t.scope = scope;
    // The hash covers the whole secret, prefix included, which is the same text Authenticate
    // hashes.
    t.sha256 = crypto::hex(crypto::sha256(r.value.secret));
    t.created = now;
    tokens_.push_back(t);
    // When saving fails, the new entry is dropped and the value reset. Memory then matches the
    // file, and no secret is handed out for a token that was never stored.
    if (Error e = saveLocked()) {
        tokens_.pop_back();
        r.error = Error("Error:  Unable to save the API tokens: " + e.message());
        r.value = {};
    }
    return r;
}

Error ApiTokens::Revoke(std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tokens_.begin(), tokens_.end(), [&](const ApiToken& t) { return t.id == id; });
    if (it == tokens_.end()) return Error("Error:  No such token", ErrorKind::NotFound);
    auto index = it - tokens_.begin();
    ApiToken removed = *it;
    tokens_.erase(it);
    if (Error e = saveLocked()) {
        // When saving fails, the token is put back at its old index, so the list order is
        // unchanged.
        tokens_.insert(tokens_.begin() + index, std::move(removed));
        return Error("Error:  Unable to save the API tokens: " + e.message());
    }
    return {};
}

std::optional<ApiToken> ApiTokens::Authenticate(std::string_view secret, int64_t now) {
    // Only the prefix followed by 64 characters (68 in all) is hashed; anything else fails at
    // once.
    if (!startsWith(secret, kSecretPrefix) || secret.size() != kSecretPrefix.size() + kSecretBytes * 2) return std::nullopt;
    std::string hash = crypto::hex(crypto::sha256(secret));
    // Ensures both buffers given to the constant-time comparison hold 64 characters. Stored hashes
    // have that length, because decodeApiTokens and Create guarantee it.
    if (hash.size() != 64) return std::nullopt;
    std::lock_guard lock(mu_);
    ApiToken* found = nullptr;
    // Every stored hash is compared, whichever matches.
    for (ApiToken& t : tokens_)
        if (crypto::equalConstantTime(t.sha256.data(), hash.data(), hash.size())) found = &t;
    if (!found) return std::nullopt;
    // The state becomes dirty only when the stored time actually changes.
    if (found->lastUsed != now) {
        found->lastUsed = now;
        dirty_ = true;
    }
    ApiToken copy = *found;
    // Writes happen at most once per 300 seconds. lastWrite_ starts at 0, so the first dirty use
    // writes at once. Afterwards, with lastWrite_ 1000, a use at 1200 only marks the state dirty,
    // while one at 1300 writes. A failed write is only logged, and dirty_ stays set.
    if (dirty_ && now - lastWrite_ >= kFlushEvery) {
        if (Error e = saveLocked()) log::warnf("Unable to save the API tokens' last use: %s", e);
    }
    return copy;
}

Error ApiTokens::Flush() {
    std::lock_guard lock(mu_);
    // Does nothing when there is nothing to write or when initialize never set a path.
    if (!dirty_ || path_.empty()) return {};
    return saveLocked();
}

// The caller must hold mu_. The file is always written with last-used times. On failure, dirty_
// and lastWrite_ keep their values.
Error ApiTokens::saveLocked() {
    if (path_.empty()) return Error("no API tokens file");
    if (Error e = writeFileAtomic(path_, encodeApiTokens(tokens_), 0600)) return e;
    (void)restrictToOwner(path_);
    dirty_ = false;
    // lastWrite_ is taken from the clock here, not from any `now` a caller passed.
    lastWrite_ = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    return {};
}

}  // namespace sv
