// The platform-independent helpers of crypto.h.
#include "core/crypto.h"

namespace sv::crypto {

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // Each byte becomes two digits, high nibble first: 0x3a gives "3a", so the output is
        // exactly twice the input length.
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

}  // namespace sv::crypto
