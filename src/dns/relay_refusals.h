// Queries refused a relay because MaxRelaysInFlight relays were already in flight: counted, and
// reported at warning level at most once per interval with the number refused since the last
// report, so an overloaded upstream shows in the log without flooding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "net/net.h"

namespace sv::dns {

class RelayRefusals {
public:
    RelayRefusals(net::io_context& io, int64_t limit, std::chrono::milliseconds interval = std::chrono::seconds(10));

    // Counts one refusal. The first after a quiet interval is reported at once; later ones are
    // summed into one line when the interval ends.
    void refused();
    int64_t total() const { return state_->total.load(std::memory_order_relaxed); }

private:
    struct State {
        std::atomic<int64_t> total{0};
        std::atomic<int64_t> pending{0};   // refused since the last report
        std::atomic<bool> reporting{false};  // a report was made and its interval runs
        int64_t limit;
        std::chrono::milliseconds interval;
    };
    static void report(State& s);
    static void arm(net::io_context& io, std::shared_ptr<State> s);
    static void wait(net::io_context& io, std::shared_ptr<State> s);

    net::io_context& io_;
    std::shared_ptr<State> state_;
};

}  // namespace sv::dns
