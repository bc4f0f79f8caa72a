// Settings: the history limit and the ten behaviour switches, kept in "settings.dat".
// Every field is atomic: the DNS path, the block server and the look-ups read single fields
// without the record's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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
    // Filtering on: blocked names get the blocked answer. Its text form and the settings page
    // call it SorvantaServerEnabled.
    std::atomic<bool> FilteringEnabled{true};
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
    // Takes every field of `other` (a record read from a restored file) at once.
    void assign(const Settings& other);
    Error Save() const;  // shared lock; written to a temporary file and renamed over the old one
    std::string String() const;
    std::string filename() const;

    // The record's lock, for a caller that changes or reads several fields as one. It is held
    // until the guard goes, also when an exception passes.
    [[nodiscard]] std::unique_lock<std::shared_mutex> Lock() { return std::unique_lock(mu_); }
    [[nodiscard]] std::shared_lock<std::shared_mutex> RLock() const { return std::shared_lock(mu_); }

private:
    mutable std::shared_mutex mu_;
    std::string filename_;
};

// Logs "Loading Settings", resets `settings` to the defaults with `path`, then loads the file.
Error initializeSettings(Settings& settings, const std::string& path);

}  // namespace sv
