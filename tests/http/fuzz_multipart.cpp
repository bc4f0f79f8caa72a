// libFuzzer entry point for the multipart/form-data parser (built only with clang): the input's
// first line is the Content-Type, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t lf = input.find('\n');
    std::string_view contentType = input.substr(0, lf);
    std::string_view body = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    for (const auto& [name, part] : sv::http::parseMultipart(contentType, body)) {
        // Every part lies within the body.
        if (part.content.size() > body.size() || name.size() > body.size()) __builtin_trap();
    }
    return 0;
}
