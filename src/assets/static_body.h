// Sends a body that lives for the whole run (asset data, placeholders) without copying it.
#pragma once

#include <string_view>

#include "http/message.h"

namespace sv {

// Sets `Content-Type` to `contentType` (replacing any earlier value, an empty value is sent as
// such) and `body` as the response body, byte for byte: the server never compresses it again,
// whatever the client accepts, and never cuts it to a requested range. `body` must outlive the
// response.
void sendStaticBody(http::Response& res, std::string_view contentType, std::string_view body);

}  // namespace sv
