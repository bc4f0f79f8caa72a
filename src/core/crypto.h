// The few cryptographic operations the server needs, from the platform's library (OpenSSL
// libcrypto on Linux, CNG on Windows).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sv::crypto {

// Fills `out` with `n` bytes from the system's secure random generator; false when none are
// available.
bool randomBytes(void* out, size_t n);

// SHA-256 of `bytes` (32 raw bytes; empty when the platform's library failed).
std::string sha256(std::string_view bytes);

// Lower-case hexadecimal of `bytes`.
std::string hex(std::string_view bytes);

// HMAC-SHA256 of `message` under `key` (32 bytes).
std::string hmacSha256(std::string_view key, std::string_view message);

// Whether two byte strings of equal length are equal, in time independent of where they differ.
bool equalConstantTime(const void* a, const void* b, size_t n);

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot leave out.
void cleanse(void* p, size_t n);

}  // namespace sv::crypto
