// The answer cache: relayed answers kept in memory for their lifetime, cleaned every minute.
// Answers are stored as wire bytes, so a hit costs one copy, aged TTLs and a new ID, not a
// re-encode.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace sv {

class Stats;

// One row of the cache page.
struct CacheItem {
    std::string Domain;
    std::string DomainSafe;           // "." then " " replaced by "-"
    std::vector<std::string> Values;  // "NXDOMAIN" alone for a non-zero RCODE, else the records
    std::string Expires;              // display time layout, local
};

struct CacheFigures {
    int64_t total = 0;
    int64_t active = 0;
    int64_t expired = 0;
};

class AnswerCache {
public:
    static constexpr std::chrono::seconds kDefaultLifetime{300};
    static constexpr std::chrono::seconds kCleaningInterval{60};

    explicit AnswerCache(Stats& stats, std::chrono::nanoseconds cleaningInterval = kCleaningInterval);
    ~AnswerCache();  // stops the cleaning thread
    AnswerCache(const AnswerCache&) = delete;
    AnswerCache& operator=(const AnswerCache&) = delete;

    // Starts the cleaning thread ("Cache Server Started" is logged by startCacheServ).
    void start();
    // Ends the cleaning thread and joins it; the entries stay. Once or more.
    void stop();

    // Found only when present and not expired; `answer` receives a copy of the stored bytes
    // whose TTLs are lowered by the whole seconds spent in the cache (never below 0).
    bool lookup(std::string_view key, std::string& answer) const;
    // lifetime 0 means the default lifetime; replaces an existing entry without an eviction.
    void store(std::string_view key, std::string_view answer, std::chrono::seconds lifetime);

    CacheFigures cacheStats() const;
    std::vector<CacheItem> cacheItems() const;

    // One cleaning run now: removes expired entries under the lock, then calls onEvict for each.
    void clean();

    // Tests: the wall clock that lifetimes and the expiry test are measured with.
    void setClock(std::function<TimePoint()> now);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "Cache Server Started", then the cleaning thread.
void startCacheServ(AnswerCache& cache);

}  // namespace sv
