// What the server's worker threads share: a small number per thread for sharded data, and the
// loop that keeps an event loop's thread serving.
#pragma once

#include <exception>
#include <string_view>

#include "core/log.h"

namespace sv {

// A small number for the calling thread, the same for its whole life, handed out in the order
// threads first ask: threads that record, count or lock per shard use the shard of this number,
// so two workers (which ask first) never write to the same memory.
unsigned threadShard();

// Runs `loop` on the calling thread until it stops. A handler that lets something escape is
// logged (`failure` when it is not an exception) and the thread goes on serving.
template <class Loop>
void runLoop(Loop& loop, std::string_view failure) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            logUnexpected(e.what());
        } catch (...) {
            logUnexpected(failure);
        }
    }
}

}  // namespace sv
