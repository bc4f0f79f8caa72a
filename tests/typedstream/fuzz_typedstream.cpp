// libFuzzer entry point for the typed-stream decoder (built only with clang).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // The first four bytes choose the sequence of targets, the rest is the stream.
    uint32_t seed = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    sv::typedstream::testing::driveDecoder(
        std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4), seed);
    return 0;
}
