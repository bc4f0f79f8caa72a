// Base64 coding with the error offsets that clients of Basic authentication are used to seeing.
#include "admin/base64.h"

#include <array>
#include <cstdint>

namespace sv {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Marks bytes outside the alphabet. No real index can collide with it, because the alphabets have
// only 64 entries (0 to 63).
constexpr uint8_t kInvalid = 0xff;

struct DecodeMap {
    std::array<uint8_t, 256> value{};
    // Builds the reverse table at compile time. Every byte starts as kInvalid, then each alphabet
    // character maps to its position, for example 'A' to 0 and '/' to 63 in the standard map.
    explicit constexpr DecodeMap(std::string_view alphabet) {
        value.fill(kInvalid);
        for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    }
};

constexpr DecodeMap kStdMap(kStdAlphabet);
constexpr DecodeMap kUrlMap(kUrlAlphabet);

std::string encodeWith(std::string_view bytes, std::string_view alphabet) {
    std::string out;
    // Reserves exactly the encoded length, 4 characters per started 3-byte group: 5 bytes give (7
    // / 3) * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each full group packs three bytes into 24 bits and emits four 6-bit indices, highest first.
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                     static_cast<uint8_t>(bytes[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "=". For
    // example "M" gives "TQ==".
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

Error corrupt(size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Decodes quantum by quantum; a quantum that ends in fill must be the last one.
Result<std::string> decodeWith(std::string_view src, const DecodeMap& map) {
    Result<std::string> result;
    std::string& out = result.value;
    out.reserve(src.size() / 4 * 3);
    size_t si = 0;
    while (true) {
        uint8_t quantum[4] = {0, 0, 0, 0};
        size_t have = 4;
        bool last = false;
        for (size_t j = 0; j < 4; ++j) {
            // Running out at a quantum boundary is the normal end. Running out mid-quantum reports
            // si - j: for "QUJ" that is 3 - 3 = 0.
            if (si == src.size()) {
                if (j == 0) return result;
                result.error = corrupt(si - j);
                return result;
            }
            char in = src[si++];
            uint8_t v = map.value[static_cast<uint8_t>(in)];
            if (v != kInvalid) {
                quantum[j] = v;
                continue;
            }
            if (isLineEnd(in)) {
                // A line end is skipped without using a slot: --j cancels the loop's ++j, so CR
                // and LF may appear anywhere.
                --j;
                continue;
            }
            if (in != '=') {
                result.error = corrupt(si - 1);
                return result;
            }
            // Fill: allowed only in the third or fourth place.
            if (j < 2) {
                result.error = corrupt(si - 1);
                return result;
            }
            // Fill in the third place needs a second "=" after any line ends. "QQ=" alone fails at
            // the end of the input.
            if (j == 2) {
                while (si < src.size() && isLineEnd(src[si])) ++si;
                if (si == src.size()) {
                    result.error = corrupt(src.size());
                    return result;
                }
                if (src[si] != '=') {
                    result.error = corrupt(si - 1);
                    return result;
                }
                ++si;
            }
            while (si < src.size() && isLineEnd(src[si])) ++si;
            if (si < src.size()) {
                result.error = corrupt(si);
                return result;
            }
            // `have` counts the real sextets: 2 yield one byte, 3 yield two.
            have = j;
            last = true;
            break;
        }
        // Missing sextets stay 0, so only the bytes backed by real data are kept. "TQ==" yields
        // just 'M'.
        uint32_t v = uint32_t(quantum[0]) << 18 | uint32_t(quantum[1]) << 12 | uint32_t(quantum[2]) << 6 | quantum[3];
        out += static_cast<char>(v >> 16 & 0xff);
        if (have >= 3) out += static_cast<char>(v >> 8 & 0xff);
        if (have == 4) out += static_cast<char>(v & 0xff);
        if (last) return result;
    }
}

}  // namespace

std::string encodeBase64(std::string_view bytes) { return encodeWith(bytes, kStdAlphabet); }
std::string encodeBase64Url(std::string_view bytes) { return encodeWith(bytes, kUrlAlphabet); }
Result<std::string> decodeBase64(std::string_view text) { return decodeWith(text, kStdMap); }
Result<std::string> decodeBase64Url(std::string_view text) { return decodeWith(text, kUrlMap); }

}  // namespace sv
