// The query log's answer summary, read from the answer's wire form.
#include "dns/answer_summary.h"

#include <charconv>
#include <cstring>

namespace sv::dns {
namespace {

constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;

size_t ipv4Text(const uint8_t* a, char* out) {
    char* p = out;
    for (int i = 0; i < 4; ++i) {
        if (i) *p++ = '.';
        p = std::to_chars(p, p + 3, unsigned{a[i]}).ptr;
    }
    return static_cast<size_t>(p - out);
}

// RFC 5952: lower-case hex, leading zeros dropped, the longest run of two or more zero groups
// (the first of equal ones) as "::".
size_t ipv6Text(const uint8_t* a, char* out) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = get16(a + 2 * i);
    // Starting bestLen at 1 means a single zero group never becomes "::". Only a run of two or
    // more can beat it, and because the test is a strict greater-than, the first of several equal
    // runs is kept.
    int bestAt = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // Example: for groups 2001 db8 0 0 1 0 0 0, the run at 2 of length 2 is found first, then
        // the run at 5 of length 3 replaces it, so bestAt is 5 and bestLen is 3.
        if (j - i > bestLen) bestAt = i, bestLen = j - i;
        i = j;
    }
    char* p = out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestAt) {
            *p++ = ':';
            *p++ = ':';
            // Skips the rest of the zero run; the loop's ++i then lands on bestAt + bestLen.
            i += bestLen - 1;
            continue;
        }
        // No colon is written right after "::" because it already ends in one, which gives
        // "2001:db8::1" rather than "2001:db8:::1".
        if (i > 0 && i != bestAt + bestLen) *p++ = ':';
        p = std::to_chars(p, p + 4, unsigned{g[i]}, 16).ptr;
    }
    return static_cast<size_t>(p - out);
}

}  // namespace

std::string_view answerSummary(Bytes answer, char* out, size_t capacity) {
    // Anything shorter than a header has no counts to read, so the summary is empty.
    if (answer.size() < kHeaderSize) return {};
    size_t used = 0;
    // Appends one whole item, or nothing when it does not fit.
    auto append = [&](const char* text, size_t n) {
        // The blank separator is counted only from the second item on. An item that does not fit
        // ends the summary at the last whole item, through the break below.
        size_t need = n + (used ? 1 : 0);
        if (used + need > capacity) return false;
        if (used) out[used++] = ' ';
        std::memcpy(out + used, text, n);
        used += n;
        return true;
    };
    uint16_t questions = get16(answer.data() + 4), answers = get16(answer.data() + 6);
    WireReader r(answer, kHeaderSize);
    // Each question is a name followed by four octets of type and class.
    for (uint16_t i = 0; i < questions && r.ok(); ++i) {
        r.skipName();
        r.skip(4);
    }
    char text[kMaxNameText];
    for (uint16_t i = 0; i < answers; ++i) {
        r.skipName();
        uint16_t type = r.u16();
        r.skip(6);  // class, TTL
        uint16_t length = r.u16();
        // The offset of the record data is taken before the data is skipped.
        size_t data = r.pos();
        r.skip(length);
        // Stops at the first record that runs past the end of the answer, before its data is read.
        if (!r.ok()) break;
        size_t n = 0;
        if (type == kTypeA && length == 4) {
            n = ipv4Text(answer.data() + data, text);
        } else if (type == kTypeAAAA && length == 16) {
            n = ipv6Text(answer.data() + data, text);
        } else if (type == kTypeCNAME && i == 0 && checkName(answer, data) != 0) {
            std::string_view name = nameText(answer, data, text);
            // Drops the final dot, except when the name is the root "." alone.
            if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
            n = name.size();
        } else {
            // Other types, and A or AAAA records of the wrong length, are skipped without ending
            // the loop.
            continue;
        }
        if (!append(text, n)) break;
    }
    return {out, used};
}

}  // namespace sv::dns
