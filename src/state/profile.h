// Profile: the admin password as a bcrypt hash ($2a$, cost 10), kept in "profile.dat".
// The hash never appears in String() or in any log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace sv {

inline constexpr std::string_view profileSignature = "blkProfile";
inline constexpr int64_t profileVersion = 1;

class Profile {
public:
    explicit Profile(std::string filename = {});
    void reset(std::string filename);  // no password, new path

    Error Load();
    Error Save() const;
    Error SetPassword(std::string_view password);
    // match, and the reason when it is not a match (a mismatch, an unusable or absent hash)
    std::pair<bool, Error> CheckPassword(std::string_view password) const;
    std::string String() const;
    // Changes whenever the stored hash may have changed (load, reset, new password), so that a
    // remembered successful check can tell it no longer holds.
    uint64_t Revision() const { return revision_.load(); }

private:
    mutable std::shared_mutex mu_;
    std::string hashedPassword_;
    std::string filename_;
    std::atomic<uint64_t> revision_{0};
};

// Logs "Loading Profile", resets, loads; on any load failure uses `initialPassword` when it is
// not empty (in memory only). Logs nothing about the failure: returns it for the caller.
Error initializeProfile(Profile& profile, const std::string& path, std::string_view initialPassword);

}  // namespace sv
