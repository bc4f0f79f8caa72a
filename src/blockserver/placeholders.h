// The harmless bodies the block server answers with: the smallest valid file of each kind.
#pragma once

#include <string_view>

namespace sv {

// The script and style sheet text (no line break after it).
inline constexpr std::string_view placeholderScript = "// This file has been blocked by Kalnor Sorvanta";

extern const std::string_view placeholderGIF;  // 42 bytes
extern const std::string_view placeholderPNG;  // 95 bytes
extern const std::string_view placeholderJPG;  // 285 bytes
extern const std::string_view placeholderSWF;  // 25 bytes
extern const std::string_view placeholderICO;  // 70 bytes

}  // namespace sv
