// Header look-ups, URL path decoding and reason phrases.
#include "http/message.h"

#include <cstdint>

#include "core/text.h"

namespace sv::http {

namespace {

// Used to refuse any header name or value, or a redirect URL, that could end a header line early.
bool hasLineBreak(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n') return true;
    return false;
}

// Walks the names' equal range, counting `id` down to zero, so values come back in the order they
// were added. With two Set-Cookie values, id 1 gives the second and id 2 gives "".
std::string valueAt(const Headers& headers, std::string_view name, size_t id) {
    auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it, --id)
        if (id == 0) return it->second;
    return {};
}

size_t countOf(const Headers& headers, std::string_view name) { return headers.count(name); }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `count` hex digits at text[at], or -1.
long hexValue(std::string_view text, size_t at, size_t count) {
    // Checks the bounds before reading, so "%4" at the end of a path is not read past the text and
    // stays as it stands.
    if (at + count > text.size()) return -1;
    long value = 0;
    for (size_t i = 0; i < count; ++i) {
        int d = hexDigit(text[at + i]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

}  // namespace

bool Request::hasHeader(std::string_view name) const { return countOf(headers, name) > 0; }
std::string Request::headerValue(std::string_view name, size_t id) const { return valueAt(headers, name, id); }
size_t Request::headerCount(std::string_view name) const { return countOf(headers, name); }
// A header with a CR or LF is dropped without any notice.
void Request::addHeader(std::string_view name, std::string_view value) {
    if (!hasLineBreak(name) && !hasLineBreak(value)) headers.emplace(std::string(name), std::string(value));
}

// Splits at the first '?': "/a?b?c" gives "b?c".
std::string_view Request::query() const {
    std::string_view t = target;
    size_t mark = t.find('?');
    return mark == std::string_view::npos ? std::string_view() : t.substr(mark + 1);
}

// `rfind` at position 0 is a prefix test, case-sensitive, so a value with a boundary parameter
// after it still matches.
bool Request::isMultipartFormData() const {
    return headerValue("Content-Type").rfind("multipart/form-data", 0) == 0;
}

bool Response::hasHeader(std::string_view name) const { return countOf(headers, name) > 0; }
std::string Response::headerValue(std::string_view name, size_t id) const { return valueAt(headers, name, id); }
size_t Response::headerCount(std::string_view name) const { return countOf(headers, name); }
void Response::addHeader(std::string_view name, std::string_view value) {
    // A line break in a header would let the value write headers of its own.
    if (!hasLineBreak(name) && !hasLineBreak(value)) headers.emplace(std::string(name), std::string(value));
}

// The old Content-Type is erased because addHeader appends; without the erase the response would
// carry two. Both fixed bodies are cleared, so `content()` is empty while the stream is set.
void Response::setStream(std::string_view contentType, std::function<Error(const BodyWriter& write)> producer) {
    headers.erase("Content-Type");
    addHeader("Content-Type", contentType);
    body.clear();
    staticBody = {};
    stream = std::move(producer);
}

// Clearing `staticBody` makes `content()` return this body. An empty `content` therefore gives an
// empty body, not a leftover static one.
void Response::setContent(std::string_view content, std::string_view contentType) {
    body.assign(content);
    staticBody = {};
    headers.erase("Content-Type");
    addHeader("Content-Type", contentType);
}

// A URL with a line break leaves the response untouched, with no Location and its status
// unchanged. A status outside 300–399, such as 200, becomes 302.
void Response::setRedirect(std::string_view url, int redirectStatus) {
    if (hasLineBreak(url)) return;
    addHeader("Location", url);
    status = redirectStatus >= 300 && redirectStatus < 400 ? redirectStatus : 302;
}

std::string decodeUrlPath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // %u is tested before %XX. For "%u00e9", cp is 0xE9 and is appended as two UTF-8 bytes. `i
        // += 5` plus the loop's step consumes all six characters.
        if (c == '%' && i + 1 < text.size() && text[i + 1] == 'u') {
            long cp = hexValue(text, i + 2, 4);
            if (cp >= 0) {
                appendUtf8(out, static_cast<uint32_t>(cp));
                i += 5;
                continue;
            }
        } else if (c == '%') {
            // "%41" gives 'A' and consumes three characters. "%zz" keeps the '%' and goes on with
            // the 'z'.
            long byte = hexValue(text, i + 1, 2);
            if (byte >= 0) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Any code not listed, such as 418, reads "Internal Server Error", the same as 500.
std::string_view statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Internal Server Error";
    }
}

}  // namespace sv::http
