// The answer cache: a hash table of wire answers with expiry instants, and a cleaning thread
// that removes and counts expired entries.
//
// Look-ups come from every DNS worker for every cached query, so they must not share a lock
// word: a reader takes only the lock of its own thread's slot, a writer (store, cleaning,
// the test clock) takes every slot's lock. Readers on different workers then touch no common
// cache line that anyone writes; stores are rare by comparison (one per relayed answer).
#include "dns/answer_cache.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "activity/stats.h"
#include "core/log.h"
#include "core/threads.h"
#include "dns/format_msg.h"
#include "dns/wire.h"

namespace sv {
namespace {

// Not noexcept on purpose: libstdc++ then keeps each node's hash, so a look-up compares hashes
// before keys and walks a bucket without hashing every key it passes.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Entry {
    std::string answer;                // wire bytes; never changed once stored
    std::vector<uint16_t> ttlOffsets;  // where each record's TTL sits, OPT records left out
    int64_t storedAt;                  // ns since the epoch
    int64_t expiresAt;                 // ns since the epoch; 0 never expires
};

int64_t nanos(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool expired(int64_t expiresAt, int64_t now) { return expiresAt != 0 && expiresAt < now; }

void onEvict(Stats& stats, const std::string& key) {
    log::trace("Cache Evicted: ", key);
    stats.Increment("cache.server.evictions");
}

// The TTL fields of every record in the answer, authority and additional sections. The OPT
// record's TTL field holds EDNS flags, not a time, so it is left out.
std::vector<uint16_t> ttlOffsets(std::string_view answer) {
    std::vector<uint16_t> offsets;
    dns::MessageView m;
    auto bytes = dns::Bytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    if (dns::parseMessage(bytes, m) != dns::ParseResult::Ok) return offsets;
    for (int section = 1; section < 4; ++section) {
        dns::SectionIterator it(m, section);
        dns::RecordView rr;
        while (it.next(rr))
            if (rr.type != dns::kTypeOPT) offsets.push_back(static_cast<uint16_t>(rr.rdata - 6));  // TTL, RDLENGTH, data
    }
    return offsets;
}

// Every TTL lowered by the whole seconds the answer has spent in the cache, never below 0.
void age(std::string& answer, const std::vector<uint16_t>& offsets, int64_t storedAt, int64_t now) {
    if (now <= storedAt) return;
    int64_t elapsed = (now - storedAt) / 1'000'000'000;
    if (elapsed == 0) return;
    auto* wire = reinterpret_cast<uint8_t*>(answer.data());
    for (uint16_t at : offsets) {
        int64_t ttl = dns::get32(wire + at);
        dns::put32(wire + at, static_cast<uint32_t>(ttl > elapsed ? ttl - elapsed : 0));
    }
}

std::vector<std::string> answerValues(std::string_view answer) {
    dns::MessageView m;
    auto bytes = dns::Bytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    if (dns::parseMessage(bytes, m) != dns::ParseResult::Ok) return {};
    if (m.rcode() != dns::kRcodeNoError) return {"NXDOMAIN"};
    std::vector<std::string> values;
    dns::SectionIterator it(m, 1);
    dns::RecordView rr;
    while (it.next(rr)) {
        std::string text;
        dns::appendRecordText(text, m, rr);
        values.push_back(std::move(text));
    }
    return values;
}

// One lock per thread slot (a "big reader" lock): a reader locks only the calling thread's slot,
// a writer all of them in order. Plain mutexes, not reader-writer locks: a slot normally has one
// reader, and a reader-preferring lock could keep a writer waiting while the slot's readers
// overlap.
class SlottedLock {
public:
    static constexpr std::size_t kSlots = 16;

    // Threads get consecutive slots in the order they first ask, so the workers (the first and
    // busiest readers) each have their own; later threads may share one, which is only slower.
    std::mutex& mine() { return slots_[threadShard() % kSlots].mu; }

    void lock() {
        for (Slot& s : slots_) s.mu.lock();
    }
    void unlock() {
        for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) it->mu.unlock();
    }

private:
    struct alignas(64) Slot {
        std::mutex mu;
    };
    std::array<Slot, kSlots> slots_;
};

}  // namespace

struct AnswerCache::Impl {
    Stats& stats;
    std::chrono::nanoseconds interval;

    mutable SlottedLock mu;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> table;

    std::function<TimePoint()> clock;  // set only by tests
    bool hasClock = false;

    std::mutex stopMu;
    std::condition_variable stopCv;
    bool stopping = false;
    std::thread cleaner;

    Impl(Stats& s, std::chrono::nanoseconds i) : stats(s), interval(i) {}

    int64_t now() const { return nanos(hasClock ? clock() : Clock::now()); }

    struct Snapshot {
        std::string key;
        std::string answer;
        int64_t expiresAt;
    };
    std::vector<Snapshot> snapshot() const {
        std::lock_guard lock(mu.mine());
        std::vector<Snapshot> rows;
        rows.reserve(table.size());
        for (const auto& [key, e] : table) rows.push_back({key, e.answer, e.expiresAt});
        return rows;
    }
};

AnswerCache::AnswerCache(Stats& stats, std::chrono::nanoseconds cleaningInterval)
    : impl_(std::make_unique<Impl>(stats, cleaningInterval)) {}

AnswerCache::~AnswerCache() { stop(); }

void AnswerCache::stop() {
    {
        std::lock_guard lock(impl_->stopMu);
        impl_->stopping = true;
    }
    impl_->stopCv.notify_all();
    if (impl_->cleaner.joinable()) impl_->cleaner.join();
}

void AnswerCache::start() {
    if (impl_->cleaner.joinable()) return;
    impl_->cleaner = std::thread([this] {
        try {
            std::unique_lock lock(impl_->stopMu);
            while (!impl_->stopCv.wait_for(lock, impl_->interval, [this] { return impl_->stopping; })) {
                lock.unlock();
                clean();
                lock.lock();
            }
        } catch (const std::exception& e) {
            logUnexpected(e.what());
            return;
        } catch (...) {
            logUnexpected("unknown failure in the cache cleaning thread");
            return;
        }
        log::flush();
    });
}

void AnswerCache::setClock(std::function<TimePoint()> now) {
    std::unique_lock lock(impl_->mu);
    impl_->hasClock = static_cast<bool>(now);
    impl_->clock = std::move(now);
}

bool AnswerCache::lookup(std::string_view key, std::string& answer) const {
    std::lock_guard lock(impl_->mu.mine());
    auto it = impl_->table.find(key);
    int64_t now = impl_->now();
    if (it == impl_->table.end() || expired(it->second.expiresAt, now)) return false;
    const Entry& e = it->second;
    answer.assign(e.answer);
    age(answer, e.ttlOffsets, e.storedAt, now);
    return true;
}

void AnswerCache::store(std::string_view key, std::string_view answer, std::chrono::seconds lifetime) {
    Entry entry{std::string(answer), ttlOffsets(answer), 0, 0};
    std::unique_lock lock(impl_->mu);
    entry.storedAt = impl_->now();
    if (lifetime.count() >= 0) {  // a negative lifetime: no expiry
        auto life = lifetime.count() == 0 ? kDefaultLifetime : lifetime;
        entry.expiresAt = entry.storedAt + std::chrono::duration_cast<std::chrono::nanoseconds>(life).count();
    }
    auto it = impl_->table.find(key);
    if (it == impl_->table.end()) impl_->table.emplace(std::string(key), std::move(entry));
    else it->second = std::move(entry);
}

void AnswerCache::clean() {
    std::vector<std::pair<std::string, std::string>> evicted;
    {
        std::unique_lock lock(impl_->mu);
        int64_t now = impl_->now();
        for (auto it = impl_->table.begin(); it != impl_->table.end();) {
            if (expired(it->second.expiresAt, now)) {
                evicted.emplace_back(it->first, std::move(it->second.answer));
                it = impl_->table.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [key, answer] : evicted) onEvict(impl_->stats, key);
}

CacheFigures AnswerCache::cacheStats() const {
    auto rows = impl_->snapshot();
    int64_t now = impl_->now();
    CacheFigures f;
    f.total = static_cast<int64_t>(rows.size());
    for (const auto& r : rows) (expired(r.expiresAt, now) ? f.expired : f.active) += 1;
    return f;
}

std::vector<CacheItem> AnswerCache::cacheItems() const {
    auto rows = impl_->snapshot();
    std::vector<CacheItem> items;
    items.reserve(rows.size());
    for (auto& r : rows) {
        CacheItem item;
        item.Domain = r.key;
        item.DomainSafe = r.key;
        for (char& c : item.DomainSafe)
            if (c == '.') c = '-';
        for (char& c : item.DomainSafe)
            if (c == ' ') c = '-';
        item.Values = answerValues(r.answer);
        item.Expires = formatDisplayTime(TimePoint(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(r.expiresAt))));
        items.push_back(std::move(item));
    }
    return items;
}

void startCacheServ(AnswerCache& cache) {
    log::info("Cache Server Started");
    cache.start();
}

}  // namespace sv
