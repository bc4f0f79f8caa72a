// The hand-over from the DNS threads to the query log's writer: one single-producer ring per
// producing thread, so that handing a row over costs a thread-local look-up and one copy, with
// no lock and no allocation. A full ring drops the row and counts it; the answer never waits.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "querylog/query_log_row.h"

namespace sv {

class RowRings {
public:
    static constexpr size_t kMaxRings = 256;  // producing threads at once; more drop their rows

    // `ringCapacity` rows per thread (rounded up to a power of two).
    explicit RowRings(size_t ringCapacity);
    ~RowRings();
    RowRings(const RowRings&) = delete;
    RowRings& operator=(const RowRings&) = delete;

    // Producer side, any thread: copies the row into the calling thread's ring (registering the
    // thread at its first row). False when the row was dropped because the ring was full.
    bool push(const QueryLogRow& row);

    // Consumer side, one thread: appends to `out` the rows waiting in every ring, at most `max`,
    // oldest first within each ring. They stay in place (no copy) and valid until release(),
    // which gives their slots back to the producers. Returns how many were taken.
    size_t take(size_t max, std::vector<const QueryLogRow*>& out);
    void release();

    // Rows dropped because their ring was full or no ring could be had.
    uint64_t dropped() const;
    size_t rings() const { return count_.load(std::memory_order_acquire); }

private:
    struct Ring;
    struct ThreadEntry;

    Ring* ringForThisThread();
    Ring* registerThread();

    const uint64_t id_;  // tells the thread-local entries of two instances apart
    const size_t capacity_;
    std::mutex registerMu_;  // registration only
    std::vector<std::shared_ptr<Ring>> owned_;
    std::array<Ring*, kMaxRings> rings_{};
    std::atomic<size_t> count_{0};
    std::atomic<uint64_t> unregistered_{0};  // rows of threads that found no free ring
};

}  // namespace sv
