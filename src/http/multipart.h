// multipart/form-data bodies (what a browser sends for a form with enctype="multipart/form-data")
// split into their parts: each part's name, file name, content type and content.
#pragma once

#include <string_view>

#include "http/message.h"

namespace sv::http {

// Longest boundary a sender may use (RFC 2046), and the most parts one body may hold.
inline constexpr size_t kMaxMultipartBoundary = 70;
inline constexpr size_t kMaxMultipartParts = 1024;

// The parts of `body` sent with `contentType` ("multipart/form-data; boundary=..."). A body that
// does not end with its closing boundary, a part without the blank line after its headers, a
// missing or overlong boundary, or more than kMaxMultipartParts parts give no parts at all: a
// form is taken whole or not at all.
FormParts parseMultipart(std::string_view contentType, std::string_view body);

}  // namespace sv::http
