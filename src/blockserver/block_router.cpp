// Redirects and the two routes of the block server.
#include "blockserver/block_router.h"

#include "assets/asset_handlers.h"
#include "assets/static_body.h"
#include "core/log.h"
#include "core/text.h"

namespace sv {

namespace {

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

bool unreservedInPath(unsigned char c) {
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

// The query is passed on as sent, except for bytes that have no place in a header line.
std::string escapeQuery(std::string_view query) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : query) {
        if (c > 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> redirectPath(std::string_view path) {
    std::string clean = cleanRequestPath(path);
    if (clean != path) return clean;
    if (path == "/assets") return std::string("/assets/");
    return std::nullopt;
}

std::string escapePath(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (unreservedInPath(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void bsMux(const BlockServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    try {
        ignoreRanges(req);
        // A CONNECT target is an authority, not a path.
        if (req.method != "CONNECT") {
            if (auto target = redirectPath(req.path)) {
                std::string location = escapePath(*target);
                if (std::string_view query = requestQuery(req); !query.empty()) location.append("?").append(escapeQuery(query));
                res.status = 301;
                res.set_header("Location", location);
                return;
            }
        }
        if (startsWith(req.path, "/assets/")) assetHandler(req, res);
        else dummyIndexHandler(ctx, req, res);
    } catch (...) {
        logUnexpected("Blockserv request");
        res.status = 500;
    }
}

}  // namespace sv
