// Whom this server follows: the primary's admin address, the read-only token it pulls with and
// the seconds between pulls. They come from the configuration (FollowPrimary, FollowToken,
// FollowInterval) until the follow page saves them to "follow.json" in the data directory,
// which from then on is what counts (owner-only, since it holds the token).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sv::follow {

inline constexpr std::string_view kFollowFileName = "follow.json";
inline constexpr int64_t kDefaultInterval = 60;
inline constexpr int64_t kMinInterval = 1;
inline constexpr int64_t kMaxInterval = 86400;

struct FollowSettings {
    std::string primary;  // "http://host:8053" or "https://..."; empty: follows nobody
    std::string token;
    int64_t interval = kDefaultInterval;

    bool following() const { return !primary.empty(); }
    bool operator==(const FollowSettings&) const = default;
};

// A primary's address without a trailing "/", or "Error:  ..." for the page: http or https, a
// host, no credentials, query or fragment.
Result<std::string> normalizePrimary(std::string_view url);
// The whole record checked (a primary needs a token; the interval within its bounds).
Error validateFollowSettings(const FollowSettings& settings);

std::string encodeFollowSettings(const FollowSettings& settings);
Result<FollowSettings> decodeFollowSettings(std::string_view text);

}  // namespace sv::follow
