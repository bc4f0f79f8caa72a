// The request and response of both HTTP servers, as the handlers see them: plain values with no
// socket behind them, so a handler can be run and checked without a server.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sv::http {

// Header names compare without regard to letter case; the map keeps them sorted that way, and
// that is the order in which a response's headers go out.
// Names are ASCII tokens, so ASCII letters are all that fold (and no locale is asked).
struct CaseInsensitiveLess {
    using is_transparent = void;  // looked up by string_view, without making a key string
    static constexpr unsigned char fold(unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
    }
    bool operator()(std::string_view a, std::string_view b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
            return fold(x) < fold(y);
        });
    }
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string content;
    std::string filename;  // empty for a plain field
    std::string contentType;
};
using FormParts = std::multimap<std::string, FormPart>;

struct Request {
    std::string method;
    std::string target;  // as sent: path and query, still percent-encoded
    std::string path;    // the target's path, percent-decoded
    std::string version = "HTTP/1.1";
    Headers headers;
    std::string body;
    FormParts formParts;  // the parts of a multipart/form-data body
    std::string remoteAddress;
    int remotePort = 0;

    bool hasHeader(std::string_view name) const;
    // The `id`-th value of the header, "" when there is none.
    std::string headerValue(std::string_view name, size_t id = 0) const;
    size_t headerCount(std::string_view name) const;
    void addHeader(std::string_view name, std::string_view value);

    bool isMultipartFormData() const;
    // The raw query string of the target (after '?', still percent-encoded), empty when there
    // is none.
    std::string_view query() const;
};

struct Response {
    int status = -1;  // -1: not set by the handler, sent as 200
    Headers headers;
    std::string body;
    // A body that lives for the whole run (embedded files), sent without copying; used when
    // `body` is empty.
    std::string_view staticBody;

    bool hasHeader(std::string_view name) const;
    std::string headerValue(std::string_view name, size_t id = 0) const;
    size_t headerCount(std::string_view name) const;
    // Adds a value (a second Set-Cookie is a second header line).
    void addHeader(std::string_view name, std::string_view value);
    void setContent(std::string_view content, std::string_view contentType);
    // Location and status (302 unless `status` is a 3xx).
    void setRedirect(std::string_view url, int status = 302);

    std::string_view content() const { return body.empty() ? staticBody : std::string_view(body); }

    // A body too large to hold whole, produced piece by piece: the server runs `stream` on a
    // thread of its own after the head went out and sends each piece passed to the writer as it
    // comes (chunked transfer encoding). The writer returns once the piece is written, so the
    // producer goes at the client's pace; its error (the client left, or did not take a piece
    // within the write deadline) should end the producer, whose own error cuts the body short.
    using BodyWriter = std::function<Error(std::string_view piece)>;
    std::function<Error(const BodyWriter& write)> stream;
    void setStream(std::string_view contentType, std::function<Error(const BodyWriter& write)> producer);
};

// Percent-decoding of a request target's path: %XX and %uXXXX (as UTF-8); "+" stays a "+".
// A malformed escape is kept as it stands. (Query strings and form bodies are decoded by the
// admin's form parser.)
std::string decodeUrlPath(std::string_view text);

// The reason phrase of a status code ("OK", "Found", ...).
std::string_view statusText(int status);

}  // namespace sv::http
