// The cryptographic operations over CNG (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include "core/crypto.h"

namespace sv::crypto {

bool randomBytes(void* out, size_t n) {
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::string sha256(std::string_view bytes) {
    // The provider is opened once, on the first call, by a thread-safe static initializer; if
    // opening fails the handle stays null for the whole process and every later call returns an
    // empty digest.
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    // BCryptFinishHash needs an output buffer of exactly the hash length, 32 bytes for SHA-256.
    std::string digest(32, '\0');
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The && chain stops at the first failing step; the hash object, if it was created, is
    // destroyed below either way.
    bool ok = alg && BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0)) &&
              BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                              static_cast<ULONG>(bytes.size()), 0)) &&
              BCRYPT_SUCCESS(::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()),
                                                static_cast<ULONG>(digest.size()), 0));
    if (hash) ::BCryptDestroyHash(hash);
    if (!ok) digest.clear();
    return digest;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
    // One provider for the process; a hash object per call, so calls may run in parallel.
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        // The HMAC flag makes this provider keyed, so the key is passed to BCryptCreateHash rather
        // than hashed as data.
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
            h = nullptr;
        return h;
    }();
    std::string mac(32, '\0');
    static UCHAR noKey = 0;
    // As with SHA-256, an empty key is given a non-null pointer to a static zero byte with length
    // zero.
    PUCHAR k = key.empty() ? &noKey : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = alg && BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, k, static_cast<ULONG>(key.size()), 0)) &&
              BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                                              static_cast<ULONG>(message.size()), 0)) &&
              BCRYPT_SUCCESS(::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(mac.data()), static_cast<ULONG>(mac.size()), 0));
    if (hash) ::BCryptDestroyHash(hash);
    if (!ok) mac.clear();  // never matches a signature
    return mac;
}

bool equalConstantTime(const void* a, const void* b, size_t n) {
    // Every byte is compared whatever the earlier ones held.
    auto* x = static_cast<const volatile unsigned char*>(a);
    // Reads through volatile pointers, so the compiler cannot turn the loop into an early-exit
    // comparison.
    auto* y = static_cast<const volatile unsigned char*>(b);
    unsigned char diff = 0;
    // XOR is zero only for equal bytes, and OR keeps any set bit, so `diff` stays zero only when
    // all `n` pairs match.
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

// SecureZeroMemory writes through volatile memory, so the zeroing survives even when the buffer is
// never read again.
void cleanse(void* p, size_t n) { SecureZeroMemory(p, n); }

}  // namespace sv::crypto
