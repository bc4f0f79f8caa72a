/*
 * Converts between bytes and the hex text tests write them in. hex() reads pairs of hex digits and
 * skips every other character, toHex() writes upper-case pairs separated by spaces, and bytes()
 * narrows each int to one char.
 */
#include "support/hex.h"

namespace sv::testing {

std::string hex(std::string_view text) {
    std::string out;
    int nibble = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else continue;
        // The first digit of a pair is held until its partner arrives; "4A 7" gives the single
        // byte 0x4A, and the lone 7 is dropped.
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

std::string toHex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace sv::testing
