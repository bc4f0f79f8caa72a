// multipart/form-data bodies, split into their parts by cpp-httplib's parser.
#pragma once

#include <string_view>

#include "http/message.h"

namespace sv::http {

// The parts of `body` sent with `contentType` ("multipart/form-data; boundary=..."); none when
// the body is malformed.
FormParts parseMultipart(std::string_view contentType, std::string_view body);

}  // namespace sv::http
