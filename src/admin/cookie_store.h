// The flash cookie "sorvanta": a signed (not enciphered) value map that each browser carries,
// so the server keeps no session state. Form handlers leave a one-shot notice with setFlash;
// the next page view takes it out with checkFlashes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv::http {
struct Request;
struct Response;
}  // namespace sv::http

namespace sv {

// Named ordered lists of texts; the pending flashes live under kFlashKey.
using CookieValues = std::map<std::string, std::vector<std::string>>;

class CookieStore {
public:
    static constexpr std::string_view kName = "sorvanta";
    static constexpr std::string_view kFlashKey = "_flash";
    static constexpr int64_t kMaxAge = 2592000;  // 30 days, in seconds
    static constexpr size_t kMaxLength = 4096;   // of the cookie value, in characters

    // `key` holds the signing key's bytes; `now` gives Unix seconds (the system clock when empty).
    explicit CookieStore(std::string key, std::function<int64_t()> now = {});

    // The cookie value: URL-safe Base64 of "T|P|M", P the URL-safe Base64 of the serialized map
    // and M the HMAC-SHA256 of "sorvanta|T|P". Fails when the result is too long.
    Result<std::string> encode(const CookieValues& values) const;
    // Refuses a value that is too long, malformed, signed with another key or too old.
    Result<CookieValues> decode(std::string_view value) const;

    // The whole Set-Cookie header value for `value`: Path, Expires and Max-Age of 30 days.
    std::string setCookieHeader(std::string_view value) const;
    // The request's "sorvanta" cookie; an absent cookie is an empty map.
    Result<CookieValues> read(const http::Request& req) const;
    // Sets the cookie on the response; a value that cannot be written is dropped silently.
    void write(http::Response& res, const CookieValues& values) const;

    int64_t now() const;

private:
    std::string signature(std::string_view timestamp, std::string_view payload) const;

    std::string key_;
    std::function<int64_t()> now_;
};

// Appends `message` to the pending flashes and re-issues the cookie. When the request's cookie
// cannot be read, answers 500 with the failure's text and returns false: the caller then sends
// nothing else.
bool setFlash(const CookieStore& store, http::Response& res, const http::Request& req, std::string_view message);

// Takes every pending flash out of the cookie, re-issues it and gives the first one ("" when
// none). On a cookie failure the 500 answer is written and the result carries the error.
Result<std::string> checkFlashes(const CookieStore& store, http::Response& res, const http::Request& req);

// setFlash, then the 302 to `target` unless the cookie answer (500) went out instead.
void flashAndRedirect(const CookieStore& store, http::Response& res, const http::Request& req,
                      std::string_view message, std::string_view target);

}  // namespace sv
