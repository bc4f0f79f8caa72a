// Keeps password guessing cheap for the server: failed logins are counted per client address and
// answered with a growing back-off, bcrypt checks run on a small pool of their own, and a recent
// successful check is remembered so the administrator's own page loads need none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sv {

struct LoginPolicy {
    int failuresAllowed = 5;                 // within `window`; the next one starts a back-off
    std::chrono::seconds window{60};
    std::chrono::seconds firstBackOff{5};    // doubled with every back-off in a row
    std::chrono::seconds longestBackOff{900};
    std::chrono::seconds forgetAfter{900};   // an address quiet this long starts afresh
    std::size_t maxAddresses = 4096;
};

class LoginGuard {
public:
    using Clock = std::chrono::steady_clock;
    using Policy = LoginPolicy;

    explicit LoginGuard(Policy policy = {}, std::function<Clock::time_point()> now = {});

    // Whole seconds `address` must still wait before its password is checked again; 0 when it may.
    int64_t retryAfter(const std::string& address);
    // Counts a failed check; the length of the back-off it starts, if it starts one.
    std::optional<std::chrono::seconds> failed(const std::string& address);
    void succeeded(const std::string& address);

private:
    struct Record {
        int failures = 0;
        Clock::time_point windowStart;
        Clock::time_point blockedUntil;
        Clock::time_point lastFailure;
        int backOffs = 0;
    };
    void forgetStale(Clock::time_point now);

    Policy policy_;
    std::function<Clock::time_point()> now_;
    std::mutex mu_;
    std::unordered_map<std::string, Record> records_;
};

// Successful checks of the last few minutes, as keyed hashes of the password and the profile's
// revision; the key is made at start and never leaves the process memory.
class RememberedLogins {
public:
    using Clock = std::chrono::steady_clock;
    explicit RememberedLogins(std::chrono::seconds lifetime = std::chrono::seconds(120), std::size_t capacity = 32,
                              std::function<Clock::time_point()> now = {});

    bool contains(std::string_view password, uint64_t revision);
    void remember(std::string_view password, uint64_t revision);

private:
    std::string fingerprint(std::string_view password, uint64_t revision) const;

    std::chrono::seconds lifetime_;
    std::size_t capacity_;
    std::function<Clock::time_point()> now_;
    std::string key_;
    std::mutex mu_;
    std::deque<std::pair<std::string, Clock::time_point>> entries_;  // oldest first
};

// A few threads with a bounded queue for the slow password checks, so a flood of guesses waits
// here (or is turned away) instead of taking the threads that serve pages and answer DNS.
class CheckPool {
public:
    CheckPool(std::size_t threads, std::size_t queueLimit);
    ~CheckPool();
    CheckPool(const CheckPool&) = delete;
    CheckPool& operator=(const CheckPool&) = delete;

    // False when the queue is full: the job is not run.
    bool submit(std::function<void()> job);

private:
    void work();

    std::size_t queueLimit_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace sv
