// A shared mutex for data that every query reads and that changes rarely (the name lists).
#pragma once

#include <shared_mutex>

#include "core/threads.h"

namespace sv {

// A reader locks a shard of its own, on its own cache line, so readers on different cores never
// write to the same memory (a plain shared mutex makes every reader bump one shared count). A
// writer locks every shard, always in the same order. Meets the SharedMutex requirements, so
// std::shared_lock, std::unique_lock and std::lock_guard work with it.
class ReadMostlyMutex {
public:
    void lock() {
        for (Shard& s : shards_) s.mu.lock();
    }
    void unlock() {
        for (Shard& s : shards_) s.mu.unlock();
    }
    void lock_shared() { shards_[mine()].mu.lock_shared(); }
    void unlock_shared() { shards_[mine()].mu.unlock_shared(); }

private:
    static constexpr unsigned kShards = 8;
    struct alignas(64) Shard {
        std::shared_mutex mu;
    };

    // A thread's shard stays the same for its whole life, so it unlocks the shard it locked.
    static unsigned mine() { return threadShard() % kShards; }

    Shard shards_[kShards];
};

}  // namespace sv
