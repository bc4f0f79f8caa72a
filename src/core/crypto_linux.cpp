// The cryptographic operations over OpenSSL libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/crypto.h"

namespace sv::crypto {

// RAND_bytes reports success only by returning 1, so any other result, including failure to seed,
// becomes false.
bool randomBytes(void* out, size_t n) { return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1; }

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The one-shot digest fills `length` with 32 for SHA-256; on failure the empty string is
    // returned, which no real digest equals.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hmacSha256(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    static const unsigned char noKey = 0;
    // An empty key gets a pointer to a static zero byte with length zero, so HMAC never sees the
    // null data() an empty string_view may carry.
    const void* k = key.empty() ? static_cast<const void*>(&noKey) : key.data();
    HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &macLen);
    return std::string(reinterpret_cast<const char*>(mac), macLen);
}

// CRYPTO_memcmp returns zero only when all `n` bytes match, in time that does not depend on their
// contents.
bool equalConstantTime(const void* a, const void* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

void cleanse(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace sv::crypto
