// Settings: the history limit and the ten behaviour switches, kept in "settings.dat".
// Every field is atomic: the DNS path, the block server and the look-ups read single fields
// without the record's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "core/error.h"

namespace sv {

inline constexpr std::string_view settingsSignature = "blkSettings";
inline constexpr int64_t settingsVersion = 1;

class Settings {
public:
    explicit Settings(std::string filename = {});

    // Defaults again, with a new file path (the set-up's fresh record).
    void reset(std::string filename);

    std::atomic<int64_t> HistoryLimit{50};
    std::atomic<bool> SorvantaServerEnabled{true};
    std::atomic<bool> BlockServerEnabled{true};
    std::atomic<bool> CacheServerEnabled{true};
    std::atomic<bool> TraverseBlocklistSubdomains{false};
    std::atomic<bool> TraverseCustomBlocklistSubdomains{false};
    std::atomic<bool> TraverseExternalBlocklistSubdomains{false};
    std::atomic<bool> TraverseExceptionsSubdomains{false};
    std::atomic<bool> TraverseExternalExceptionsSubdomains{false};
    std::atomic<bool> ShowRequestQuerystring{false};
    std::atomic<bool> EnableBlocklist{true};

    Error Load();        // exclusive lock
    Error Save() const;  // shared lock; written to a temporary file and renamed over the old one
    std::string String() const;
    std::string filename() const;

    void Lock() { mu_.lock(); }
    void Unlock() { mu_.unlock(); }
    void RLock() const { mu_.lock_shared(); }
    void RUnlock() const { mu_.unlock_shared(); }

private:
    mutable std::shared_mutex mu_;
    std::string filename_;
};

// Logs "Loading Settings", resets `settings` to the defaults with `path`, then loads the file.
Error initializeSettings(Settings& settings, const std::string& path);

}  // namespace sv
