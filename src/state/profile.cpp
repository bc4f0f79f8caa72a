// The admin profile: bcrypt hashing and checking of the password, and its file.
#include "state/profile.h"

#include <crypt.h>

#include <memory>

#include "core/crypto.h"
#include "core/file.h"
#include "core/log.h"
#include "state/data_file.h"
#include "typedstream/typedstream.h"

namespace sv {

namespace {

constexpr int kBcryptCost = 10;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashLength = 60;
// bcrypt reads at most this many bytes of a password; longer ones would be cut silently.
constexpr size_t kMaxPasswordBytes = 72;

// The hash lives only in the record and the file: reason texts never quote it.
Error checkStoredHash(std::string_view hash) {
    if (hash.empty()) return Error("no password is set");
    if (hash.size() < kHashLength) return Error("stored password hash is too short to be a bcrypt hash");
    if (hash[0] != '$') return Error("stored password hash has an invalid prefix");
    if (hash[1] != '2' || hash[3] != '$' || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y'))
        return Error("stored password hash has an unknown bcrypt version");
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$')
        return Error("stored password hash has an invalid cost");
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return Error(format("stored password hash has an invalid cost %d", cost));
    return {};
}

// Passwords travel to the C library as C strings: a zero byte would end them early.
Error checkPasswordBytes(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) return Error("password contains a zero byte");
    if (password.size() > kMaxPasswordBytes) return Error("password is longer than 72 bytes");
    return {};
}

// crypt_rn's scratch space is large; keep it off the request threads' stacks.
Result<std::string> bcrypt(const std::string& password, const char* setting) {
    Result<std::string> r;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    if (out == nullptr || out[0] == '*') {
        r.error = Error("stored password hash is not a usable bcrypt hash");
        return r;
    }
    r.value = out;
    return r;
}

Result<std::string> hashPassword(std::string_view password) {
    Result<std::string> r;
    if ((r.error = checkPasswordBytes(password))) return r;
    unsigned char salt[kSaltBytes];
    if (!crypto::randomBytes(salt, sizeof salt)) {
        r.error = Error("no random bytes for the password salt");
        return r;
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(salt), sizeof salt, setting,
                         sizeof setting) == nullptr) {
        r.error = Error("cannot make a bcrypt salt");
        return r;
    }
    r = bcrypt(std::string(password), setting);
    if (r.error) r.error = Error("cannot hash the password");
    return r;
}

}  // namespace

Profile::Profile(std::string filename) : filename_(std::move(filename)) {}

void Profile::reset(std::string filename) {
    std::unique_lock lock(mu_);
    filename_ = std::move(filename);
    hashedPassword_.clear();
    ++revision_;
}

Error Profile::Load() {
    std::unique_lock lock(mu_);
    ++revision_;
    Result<std::string> file = readFile(filename_);
    if (file.error) return file.error;

    typedstream::Decoder dec(file.value);
    if (Error e = readDataFileHeader(dec, profileSignature, profileVersion, "profile")) return e;
    return dec.decodeBytes(hashedPassword_);
}

Error Profile::Save() const {
    std::shared_lock lock(mu_);
    std::string bytes;
    typedstream::Encoder enc(bytes);
    Error e = writeDataFileHeader(enc, profileSignature, profileVersion);
    if (!e) e = enc.encodeBytes(hashedPassword_);
    if (e) return e;
    // The hash is a secret of the administrator: a new file is readable by its owner only.
    return writeFileAtomic(filename_, bytes, 0600);
}

Error Profile::SetPassword(std::string_view password) {
    std::unique_lock lock(mu_);
    log::debug("Setting new password");
    Result<std::string> hash = hashPassword(password);
    if (hash.error) return hash.error;
    hashedPassword_ = std::move(hash.value);
    ++revision_;
    return {};
}

std::pair<bool, Error> Profile::CheckPassword(std::string_view password) const {
    std::shared_lock lock(mu_);
    Error err = checkStoredHash(hashedPassword_);
    if (!err) err = checkPasswordBytes(password);
    bool match = false;
    if (!err) {
        // The stored hash carries its own version, cost and salt.
        Result<std::string> computed = bcrypt(std::string(password), hashedPassword_.c_str());
        if (computed.error) {
            err = computed.error;
        } else {
            match = computed.value.size() == hashedPassword_.size() &&
                    crypto::equalConstantTime(computed.value.data(), hashedPassword_.data(), hashedPassword_.size());
            if (!match) err = Error("password does not match");
        }
    }
    log::trace("Checking Basic Auth Password.  Result = ", match);
    return {match, err};
}

std::string Profile::String() const {
    std::shared_lock lock(mu_);
    return "profile[filename = " + filename_ + "]";
}

Error initializeProfile(Profile& profile, const std::string& path, std::string_view initialPassword) {
    log::info("Loading Profile");
    profile.reset(path);
    Error loaded = profile.Load();
    if (loaded && !initialPassword.empty()) {
        // Memory only: the file is first written when the administrator changes the password.
        if (Error e = profile.SetPassword(initialPassword))
            log::error("Unable to use the initial password: ", e.message());
    }
    log::trace("profile = ", profile.String());
    return loaded;
}

}  // namespace sv
