// libFuzzer entry point for the configuration file parsers (built only with clang).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte chooses the format, the rest is the file.
    std::string_view ext = sv::configExtensions[data[0] % std::size(sv::configExtensions)];
    sv::parseConfigText(ext, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
