// Small answers shared by the admin's wrappers and handlers.
#pragma once

#include <string_view>

namespace sv::http {
struct Response;
}

namespace sv {

// A plain-text error answer: the status, "text/plain; charset=utf-8", nosniff, and the message
// followed by a line end.
void plainError(http::Response& res, int status, std::string_view message);

// A 302 to one of the admin's own paths.
void redirectTo(http::Response& res, std::string_view path);

}  // namespace sv
