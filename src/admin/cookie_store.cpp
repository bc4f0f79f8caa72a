// Signing, checking and (de)serializing the flash cookie.
#include "admin/cookie_store.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "admin/base64.h"
#include "admin/reply.h"
#include "core/crypto.h"
#include "http/message.h"

namespace sv {

namespace {

constexpr std::string_view kPrefix = "flash cookie: ";

Error cookieError(std::string_view what) { return Error(std::string(kPrefix) + std::string(what)); }

// Writes a JSON object of string arrays, with keys in the map's sorted order.
std::string serialize(const CookieValues& values) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, list] : values) doc[name] = list;
    return doc.dump();
}

Result<CookieValues> deserialize(std::string_view text) {
    Result<CookieValues> result;
    // With exceptions off, unparsable text returns a non-object value, which lands in the error
    // branch below.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) {
        result.error = cookieError("the value could not be decoded");
        return result;
    }
    for (const auto& [name, list] : doc.items()) {
        // Entries that are not arrays, and array items that are not strings, are skipped rather
        // than refusing the cookie.
        if (!list.is_array()) continue;
        std::vector<std::string>& out = result.value[name];
        for (const auto& item : list)
            if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return result;
}

bool parseTimestamp(std::string_view text, int64_t& out) {
    if (text.empty()) return false;
    // The whole text must be consumed, so "12x" fails. from_chars also accepts a leading "-" for
    // this signed type.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// The first cookie named `name` among the request's Cookie headers.
bool findCookie(const http::Request& req, std::string_view name, std::string& value) {
    size_t count = req.headerCount("Cookie");
    for (size_t i = 0; i < count; ++i) {
        std::string header = req.headerValue("Cookie", i);
        std::string_view rest(header);
        // Splits the header at each ";", trims spaces and tabs, and matches the name before "="
        // exactly. One pair of surrounding double quotes is stripped. The first match across all
        // Cookie headers wins.
        while (!rest.empty()) {
            size_t semi = rest.find(';');
            std::string_view part = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
            while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
            size_t eq = part.find('=');
            if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
            std::string_view v = part.substr(eq + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            value.assign(v);
            return true;
        }
    }
    return false;
}

std::string httpDate(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

}  // namespace

CookieStore::CookieStore(std::string key, std::function<int64_t()> now) : key_(std::move(key)), now_(std::move(now)) {}

int64_t CookieStore::now() const {
    // An injected clock, when given, replaces the system clock for signing timestamps, for expiry
    // checks and for the Expires date.
    if (now_) return now_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string CookieStore::signature(std::string_view timestamp, std::string_view payload) const {
    std::string message;
    message.reserve(kName.size() + timestamp.size() + payload.size() + 2);
    // The signed message binds the cookie name and the timestamp to the payload, so none of them
    // can be swapped without breaking the MAC.
    message.append(kName).append("|").append(timestamp).append("|").append(payload);
    return crypto::hmacSha256(key_, message);
}

Result<std::string> CookieStore::encode(const CookieValues& values) const {
    Result<std::string> result;
    std::string timestamp = std::to_string(now());
    std::string payload = encodeBase64Url(serialize(values));
    std::string whole = timestamp + "|" + payload + "|" + signature(timestamp, payload);
    result.value = encodeBase64Url(whole);
    // The length is checked on the final encoded value. When it is too long the value is cleared
    // and the error set, and write then sends no header.
    if (result.value.size() > kMaxLength) {
        result.value.clear();
        result.error = cookieError("the value is too long");
    }
    return result;
}

Result<CookieValues> CookieStore::decode(std::string_view value) const {
    Result<CookieValues> result;
    // Checked before any decoding, so an oversized value costs no Base64 or HMAC work.
    if (value.size() > kMaxLength) {
        result.error = cookieError("the value is too long");
        return result;
    }
    Result<std::string> whole = decodeBase64Url(value);
    if (whole.error) {
        result.error = cookieError("base64 decode failed - caused by: " + whole.error.message());
        return result;
    }
    std::string_view text(whole.value);
    size_t first = text.find('|');
    // Splits only at the first two "|". Everything after the second one is taken as the MAC,
    // whatever it contains.
    size_t second = first == std::string_view::npos ? first : text.find('|', first + 1);
    if (second == std::string_view::npos) {
        result.error = cookieError("the value is not valid");
        return result;
    }
    std::string_view timestamp = text.substr(0, first);
    std::string_view payload = text.substr(first + 1, second - first - 1);
    std::string_view mac = text.substr(second + 1);
    std::string expected = signature(timestamp, payload);
    // Sizes are compared first because equalConstantTime reads expected.size() bytes from both
    // buffers.
    if (mac.size() != expected.size() || !crypto::equalConstantTime(mac.data(), expected.data(), expected.size())) {
        result.error = cookieError("the value is not valid");
        return result;
    }
    int64_t made = 0;
    if (!parseTimestamp(timestamp, made)) {
        result.error = cookieError("invalid timestamp");
        return result;
    }
    // With now at 3,000,000, any timestamp before 408,000 (3,000,000 - 2,592,000) is refused.
    // Timestamps in the future pass.
    if (made < now() - kMaxAge) {
        result.error = cookieError("expired timestamp");
        return result;
    }
    Result<std::string> serialized = decodeBase64Url(payload);
    if (serialized.error) {
        result.error = cookieError("base64 decode failed - caused by: " + serialized.error.message());
        return result;
    }
    return deserialize(serialized.value);
}

std::string CookieStore::setCookieHeader(std::string_view value) const {
    std::string header(kName);
    header += '=';
    header.append(value);
    // Expires and Max-Age both set the end 30 days from the store's current time.
    header += "; Path=/; Expires=" + httpDate(now() + kMaxAge) + "; Max-Age=" + std::to_string(kMaxAge);
    return header;
}

Result<CookieValues> CookieStore::read(const http::Request& req) const {
    std::string value;
    // An absent cookie returns a default Result: an empty map and no error.
    if (!findCookie(req, kName, value)) return {};
    return decode(value);
}

void CookieStore::write(http::Response& res, const CookieValues& values) const {
    Result<std::string> value = encode(values);
    // An encode failure, such as an oversized value, sends no Set-Cookie header, so the browser
    // keeps its old cookie.
    if (value.error) return;
    res.addHeader("Set-Cookie", setCookieHeader(value.value));
}

bool setFlash(const CookieStore& store, http::Response& res, const http::Request& req, std::string_view message) {
    // The existing values are read first, so other entries and earlier pending flashes survive the
    // rewrite.
    Result<CookieValues> values = store.read(req);
    if (values.error) {
        plainError(res, 500, values.error.message());
        return false;
    }
    values.value[std::string(CookieStore::kFlashKey)].emplace_back(message);
    store.write(res, values.value);
    return true;
}

void flashAndRedirect(const CookieStore& store, http::Response& res, const http::Request& req,
                      std::string_view message, std::string_view target) {
    if (setFlash(store, res, req, message)) redirectTo(res, target);
}

Result<std::string> checkFlashes(const CookieStore& store, http::Response& res, const http::Request& req) {
    Result<std::string> result;
    Result<CookieValues> values = store.read(req);
    if (values.error) {
        plainError(res, 500, values.error.message());
        result.error = values.error;
        return result;
    }
    auto it = values.value.find(std::string(CookieStore::kFlashKey));
    if (it != values.value.end()) {
        // Only the first pending flash is returned, but the whole list is removed.
        if (!it->second.empty()) result.value = it->second.front();
        values.value.erase(it);
    }
    // The cookie is rewritten even when nothing was pending, which also renews its expiry.
    store.write(res, values.value);
    return result;
}

}  // namespace sv
