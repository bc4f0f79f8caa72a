// Drives a decoder over arbitrary bytes with a sequence of targets chosen by a seed; shared by
// the mutation test and the libFuzzer target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "typedstream/typedstream.h"

namespace sv::typedstream::testing {

// Decodes until the stream reports its end or a bounded number of calls have run.
inline void driveDecoder(std::string_view data, uint32_t seed) {
    Decoder dec(data);
    std::string text;
    int64_t number = 0;
    bool flag = false;
    std::vector<std::string> list;
    size_t keys = 0;
    for (int call = 0; call < 64; ++call) {
        Error e;
        switch ((seed >> (2 * (call % 16))) % 6) {
        case 0: e = dec.decodeText(text); break;
        case 1: e = dec.decodeInt(number); break;
        case 2: e = dec.decodeBool(flag); break;
        case 3: e = dec.decodeBytes(text); break;
        case 4: e = dec.decodeStringSet([&](std::string_view k) { keys += k.size() + 1; }); break;
        default: e = dec.decodeStringList(list); break;
        }
        if (e.is(ErrorKind::EndOfInput) || e.is(ErrorKind::UnexpectedEOF)) break;
    }
}

}  // namespace sv::typedstream::testing
