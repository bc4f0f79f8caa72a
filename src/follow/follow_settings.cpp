// The follow settings, their checks and their file.
#include "follow/follow_settings.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"

namespace sv::follow {
namespace {

using nlohmann::json;

// decodeFollowSettings rejects any file whose "format" member is not exactly this text.
constexpr std::string_view kFormat = "sorvanta follow 1";
constexpr size_t kMaxURL = 2048;

}  // namespace

Result<std::string> normalizePrimary(std::string_view url) {
    Result<std::string> r;
    const Error invalid("Error:  The primary must be an http:// or https:// address such as http://192.168.1.2:8053");
    std::string text(trimSpace(url));
    while (!text.empty() && text.back() == '/') text.pop_back();
    std::string lower = lowerAscii(text);
    // The scheme is matched without regard to case, while the stored address keeps its original
    // case.
    size_t schemeEnd = startsWith(lower, "http://") ? 7 : startsWith(lower, "https://") ? 8 : 0;
    // Spaces, control and non-ASCII bytes, quotes, angle brackets and backslashes are all refused.
    bool printable = std::all_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\';
    });
    std::string_view rest = std::string_view(text).substr(schemeEnd);
    if (schemeEnd == 0 || text.size() > kMaxURL || !printable || rest.empty() || rest.front() == ':' ||
        rest.find_first_of("@?#") != std::string_view::npos) {
        r.error = invalid;
        return r;
    }
    r.value = std::move(text);
    return r;
}

Error validateFollowSettings(const FollowSettings& s) {
    // The interval is checked even when nothing is followed.
    if (s.interval < kMinInterval || s.interval > kMaxInterval)
        return Error(format("Error:  The interval must be between %d and %d seconds", kMinInterval, kMaxInterval));
    if (!s.following()) return {};
    if (Result<std::string> url = normalizePrimary(s.primary); url.error) return url.error;
    if (s.token.empty()) return Error("Error:  Following needs a read-only API token of the primary");
    bool printable = std::all_of(s.token.begin(), s.token.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
    // The token must be printable ASCII without spaces and at most 256 characters long.
    if (!printable || s.token.size() > 256) return Error("Error:  The token is not a valid API token");
    return {};
}

std::string encodeFollowSettings(const FollowSettings& s) {
    json doc = {{"format", kFormat}, {"primary", s.primary}, {"token", s.token}, {"interval", s.interval}};
    // The file is written with two-space indentation and ends with a newline.
    return doc.dump(2) + "\n";
}

Result<FollowSettings> decodeFollowSettings(std::string_view text) {
    Result<FollowSettings> r;
    // This parses without exceptions; bad JSON comes back as a discarded value.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || doc.value("format", json()) != kFormat) {
        r.error = Error("not a Sorvanta follow file");
        return r;
    }
    auto primary = doc.find("primary"), token = doc.find("token"), interval = doc.find("interval");
    if (primary == doc.end() || !primary->is_string() || token == doc.end() || !token->is_string() ||
        interval == doc.end() || !interval->is_number_integer()) {
        r.error = Error("the follow file is incomplete");
        return r;
    }
    r.value = {primary->get<std::string>(), token->get<std::string>(), interval->get<int64_t>()};
    // The decoded value is kept even when validation fails, and it is returned together with the
    // error.
    if (Error e = validateFollowSettings(r.value)) r.error = e;
    return r;
}

}  // namespace sv::follow
