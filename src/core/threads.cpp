/*
 * Numbers each thread once, from 0, in the order threads first call.
 */
#include "core/threads.h"

#include <atomic>

namespace sv {

unsigned threadShard() {
    static std::atomic<unsigned> next{0};
    thread_local unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace sv
