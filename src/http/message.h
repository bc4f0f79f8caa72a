// The request and response of both HTTP servers, as the handlers see them: plain values with no
// socket behind them, so a handler can be run and checked without a server.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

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
using Params = std::multimap<std::string, std::string>;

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
    Params params;  // the query string's pairs, decoded
    std::string body;
    FormParts files;  // the parts of a multipart/form-data body
    std::string remote_addr;
    int remote_port = 0;

    bool has_header(std::string_view name) const;
    // The `id`-th value of the header, "" when there is none.
    std::string get_header_value(std::string_view name, size_t id = 0) const;
    size_t get_header_value_count(std::string_view name) const;
    void set_header(std::string_view name, std::string_view value);

    bool has_param(std::string_view name) const;
    std::string get_param_value(std::string_view name, size_t id = 0) const;

    bool is_multipart_form_data() const;
};

struct Response {
    int status = -1;  // -1: not set by the handler, sent as 200
    Headers headers;
    std::string body;
    // A body that lives for the whole run (embedded files), sent without copying; used when
    // `body` is empty.
    std::string_view staticBody;

    bool has_header(std::string_view name) const;
    std::string get_header_value(std::string_view name, size_t id = 0) const;
    size_t get_header_value_count(std::string_view name) const;
    // Adds a value (a second Set-Cookie is a second header line).
    void set_header(std::string_view name, std::string_view value);
    void set_content(std::string_view content, std::string_view contentType);
    // Location and status (302 unless `status` is a 3xx).
    void set_redirect(std::string_view url, int status = 302);

    std::string_view content() const { return body.empty() ? staticBody : std::string_view(body); }
};

// Percent-decoding of a URL part: %XX and %uXXXX (as UTF-8); with `plusIsBlank` "+" is a blank.
// A malformed escape is kept as it stands.
std::string decodeUrl(std::string_view text, bool plusIsBlank);

// "a=1&b=2" into pairs, "+" as a blank.
Params parseQueryParams(std::string_view query);

// The reason phrase of a status code ("OK", "Found", ...).
std::string_view statusText(int status);

}  // namespace sv::http
