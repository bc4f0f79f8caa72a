// Router redirects shared by the web admin and the block server.
#include "http/redirect.h"

#include <algorithm>

#include "core/text.h"

namespace sv {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The lexical clean form of a request path: rooted, with the trailing slash kept.
std::string cleanRequestPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string rooted;
    if (path.front() != '/') rooted = "/";
    rooted.append(path);
    std::string clean = cleanPath(rooted);
    if (rooted.back() == '/' && clean != "/") clean += '/';
    return clean;
}

// True when cleaning gives the path back as it is: rooted, and no empty, "." or ".." segment but
// for a trailing slash. Most requests are, and then need no cleaned copy.
bool alreadyClean(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (std::size_t i = 1; i < path.size();) {
        std::size_t end = std::min(path.find('/', i), path.size());
        std::string_view segment = path.substr(i, end - i);
        if (segment.empty() || segment == "." || segment == "..") return false;
        i = end + 1;
    }
    return true;
}

bool plainInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':                                   // unreserved
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*':    // sub-delims
        case '+': case ',': case ';': case '=': case ':': case '@': case '/':
            return true;
        default:
            return false;
    }
}

void appendEscaped(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// The query is passed on as sent, except for bytes that have no place in a header line.
std::string escapeQuery(std::string_view query) {
    std::string out;
    for (unsigned char c : query) {
        if (c > 0x20 && c < 0x7f) out += static_cast<char>(c);
        else appendEscaped(out, c);
    }
    return out;
}

}  // namespace

std::optional<std::string> redirectPath(std::string_view path) {
    if (!alreadyClean(path)) {
        std::string clean = cleanRequestPath(path);
        if (clean != path) return clean;
    }
    if (path == "/assets") return std::string("/assets/");
    return std::nullopt;
}

std::string escapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (plainInPath(c)) out += static_cast<char>(c);
        else appendEscaped(out, c);
    }
    return out;
}

bool redirectUncleanedPath(const http::Request& req, http::Response& res) {
    // A CONNECT target is an authority, not a path.
    if (req.method == "CONNECT") return false;
    std::optional<std::string> target = redirectPath(req.path);
    if (!target) return false;
    std::string location = escapePath(*target);
    if (std::string_view query = req.query(); !query.empty()) location.append("?").append(escapeQuery(query));
    res.status = 301;
    res.addHeader("Location", location);
    return true;
}

}  // namespace sv
