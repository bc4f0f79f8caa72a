// Failed-login back-off, remembered successes and the password-check pool.
#include "admin/login_guard.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/log.h"

namespace sv {

// An empty clock function falls back to the steady clock; a supplied one replaces it, so the time
// the guard sees can be driven from outside.
LoginGuard::LoginGuard(Policy policy, std::function<Clock::time_point()> now)
    : policy_(policy), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// The caller holds mu_. An address goes only when its back-off is over and its last failure is at
// least forgetAfter old: with 900 s, a failure at t=0 with no block running is dropped at t=900.
void LoginGuard::forgetStale(Clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->second.blockedUntil <= now && now - it->second.lastFailure >= policy_.forgetAfter) it = records_.erase(it);
        else ++it;
    }
}

// Rounds the time left up and never answers below 1 while a block runs: 0.2 s left gives 1, so 0
// always means the check may go ahead.
int64_t LoginGuard::retryAfter(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = records_.find(address);
    if (it == records_.end()) return 0;
    Clock::time_point now = now_();
    if (it->second.blockedUntil <= now) return 0;
    auto left = std::chrono::ceil<std::chrono::seconds>(it->second.blockedUntil - now);
    return std::max<int64_t>(1, left.count());
}

std::optional<std::chrono::seconds> LoginGuard::failed(const std::string& address) {
    std::lock_guard lock(mu_);
    Clock::time_point now = now_();
    // Only a new address can grow the table; stale records are swept first, and a record is
    // evicted only if that sweep freed nothing.
    if (records_.size() >= policy_.maxAddresses && !records_.contains(address)) {
        forgetStale(now);
        // Still full: the table stays bounded, and the oldest memory of a failure goes first.
        if (records_.size() >= policy_.maxAddresses) {
            auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
            records_.erase(oldest);
        }
    }
    Record& r = records_[address];
    // An address quiet for forgetAfter loses its back-off count too, so the doubling restarts from
    // firstBackOff.
    if (r.failures > 0 && now - r.lastFailure >= policy_.forgetAfter) r = Record{};
    // A failure more than `window` after windowStart opens a new window: with 60 s, failures at 0
    // s and 70 s count as one each.
    if (r.failures == 0 || now - r.windowStart > policy_.window) {
        r.failures = 0;
        r.windowStart = now;
    }
    r.lastFailure = now;
    // With failuresAllowed 5, failures one to five return nothing and the sixth in one window
    // starts a back-off.
    if (++r.failures <= policy_.failuresAllowed) return std::nullopt;
    // Every back-off in a row lasts twice as long as the one before.
    auto length = policy_.firstBackOff;
    // Doubles once per earlier back-off, stopping at the cap so repeated doubling cannot overflow:
    // with 5 s and backOffs 2 the length is 20 s; the seventh in a row reaches 320 s, the eighth
    // is held at 900 s.
    for (int i = 0; i < r.backOffs && length < policy_.longestBackOff; ++i) length *= 2;
    length = std::min(length, policy_.longestBackOff);
    ++r.backOffs;
    r.blockedUntil = now + length;
    // The count restarts, so after the block the address gets failuresAllowed tries again, while
    // backOffs keeps the next block longer.
    r.failures = 0;
    return length;
}

// Erases the whole record, back-off history included.
void LoginGuard::succeeded(const std::string& address) {
    std::lock_guard lock(mu_);
    records_.erase(address);
}

RememberedLogins::RememberedLogins(std::chrono::seconds lifetime, std::size_t capacity,
                                   std::function<Clock::time_point()> now)
    : lifetime_(lifetime), capacity_(capacity), now_(now ? std::move(now) : [] { return Clock::now(); }),
      key_(32, '\0') {
    // Without a random key nothing is remembered: every request is checked in full.
    if (!crypto::randomBytes(key_.data(), key_.size())) key_.clear();
}

// The revision comes first and a NUL separates it from the password, so revision digits cannot run
// into the password; a new revision makes every stored fingerprint miss. The message holds a copy
// of the password, hence the cleanse.
std::string RememberedLogins::fingerprint(std::string_view password, uint64_t revision) const {
    std::string message = std::to_string(revision);
    message += '\0';
    message.append(password);
    std::string mac = crypto::hmacSha256(key_, message);
    crypto::cleanse(message.data(), message.size());
    return mac;
}

bool RememberedLogins::contains(std::string_view password, uint64_t revision) {
    if (key_.empty()) return false;
    std::string wanted = fingerprint(password, revision);
    std::lock_guard lock(mu_);
    Clock::time_point now = now_();
    while (!entries_.empty() && entries_.front().second <= now) entries_.pop_front();
    for (const auto& [mac, expiry] : entries_)
        if (mac.size() == wanted.size() && crypto::equalConstantTime(mac.data(), wanted.data(), mac.size())) return true;
    return false;
}

void RememberedLogins::remember(std::string_view password, uint64_t revision) {
    if (key_.empty() || capacity_ == 0) return;
    std::string mac = fingerprint(password, revision);
    std::lock_guard lock(mu_);
    // When full, the oldest entry is dropped to make room.
    if (entries_.size() >= capacity_) entries_.pop_front();
    entries_.emplace_back(std::move(mac), now_() + lifetime_);
}

CheckPool::CheckPool(std::size_t threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
    // At least one worker starts even when `threads` is 0.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) threads_.emplace_back([this] { work(); });
}

CheckPool::~CheckPool() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock before notifying, so no worker can miss the wake-up between its
        // predicate check and its wait.
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool CheckPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || jobs_.size() >= queueLimit_) return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void CheckPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // A worker exits only once the queue is empty, so jobs queued before shutdown still
            // run.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
            logUnexpected("password check");
        }
    }
}

}  // namespace sv
