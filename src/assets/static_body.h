// Sends a body that lives for the whole run (asset data, placeholders) without copying it.
#pragma once

#include <httplib.h>

#include <string_view>

namespace sv {

enum class WriteFailure { Ignore, LogError };

// Sets `Content-Type` to `contentType` (replacing any earlier value, an empty value is sent as
// such) and `body` as the response body, byte for byte: the server never compresses it again,
// whatever the client accepts. `body` must outlive the response.
void sendStaticBody(httplib::Response& res, std::string_view contentType, std::string_view body,
                    WriteFailure onFailure = WriteFailure::Ignore);

// Makes the server answer `req` with the whole body. Otherwise a `Range` header would cut the
// body down while the status stays 200, which no client can tell from a complete answer.
void ignoreRanges(const httplib::Request& req);

}  // namespace sv
