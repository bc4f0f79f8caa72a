// Base64 for the web admin: the standard alphabet of Basic authentication and the URL-safe
// alphabet of the flash cookie, both with "=" fill.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace sv {

std::string encodeBase64(std::string_view bytes);
std::string encodeBase64Url(std::string_view bytes);

// Strict decoding with "=" fill required. A failure reads "illegal base64 data at input byte N",
// N being the offset of the first byte that cannot be right; CR and LF are skipped.
Result<std::string> decodeBase64(std::string_view text);
Result<std::string> decodeBase64Url(std::string_view text);

}  // namespace sv
