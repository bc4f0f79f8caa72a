// Plain-text error answers and redirects.
#include "admin/reply.h"

#include "http/message.h"

#include <string>

namespace sv {

void plainError(http::Response& res, int status, std::string_view message) {
    res.status = status;
    // Both headers are erased before being set, so a value left by an earlier handler does not
    // remain beside the new one.
    res.headers.erase("Content-Type");
    res.headers.erase("X-Content-Type-Options");
    res.addHeader("X-Content-Type-Options", "nosniff");
    std::string body(message);
    body += '\n';
    res.setContent(body, "text/plain; charset=utf-8");
}

void redirectTo(http::Response& res, std::string_view path) {
    // Any earlier Location is removed first, so only the redirect target is sent.
    res.headers.erase("Location");
    res.setRedirect(std::string(path), 302);
}

}  // namespace sv
