// The daily update task: a ticker with one kept tick, running unforced updates.
#include "update/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/log.h"
#include "update/update_run.h"

namespace sv {
namespace {

class SteadyTickClock final : public TickClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    bool sleepUntil(TimePoint t, std::stop_token stop) override {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is never true, so only the deadline or a stop request ends the wait; the
        // return value then tells which of the two it was.
        cv.wait_until(lock, stop, t, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

TickClock& steadyTickClock() {
    static SteadyTickClock clock;
    return clock;
}

void runTicker(std::chrono::nanoseconds period, std::stop_token stop, const std::function<void()>& tick,
               TickClock& clock) {
    // The cast to the clock's resolution could yield zero, and a one-tick floor keeps next moving
    // so the loop cannot spin.
    const auto step = std::max(std::chrono::duration_cast<std::chrono::steady_clock::duration>(period),
                               std::chrono::steady_clock::duration(1));
    TickClock::TimePoint next = clock.now() + step;  // the next tick not yet delivered
    bool kept = false;                              // a tick that fell due during the last call
    for (;;) {
        if (!kept) {
            if (!clock.sleepUntil(next, stop)) return;
            next += step;
        }
        kept = false;
        tick();
        if (stop.stop_requested()) return;
        TickClock::TimePoint now = clock.now();
        if (next <= now) {
            // Keep the first tick that fell due meanwhile; drop the others.
            kept = true;
            // Example: step 24h, next due at 10h, tick returns at 35h: (25h/24h)+1 = 2 steps put
            // next at 58h, so the 10h tick is served at once and the 34h one is dropped.
            next += ((now - next) / step + 1) * step;
        }
    }
}

void startBlocklistUpdateScheduler(UpdateContext& ctx, std::stop_token stop, std::chrono::nanoseconds period,
                                   TickClock& clock) {
    try {
        // While the ticker runs, a stop request also cancels the context, so a run in progress
        // ends its transfers instead of holding up the stop.
        std::stop_callback cancelRun(stop, [&ctx] { ctx.cancel(); });
        log::info("Blocklist Update Scheduler Started");
        runTicker(period, stop, [&ctx] {
            log::trace("Blocklist update triggered by schedule");
            updateBlocklist(ctx, false);
        }, clock);
        log::flush();
    } catch (const std::exception& e) {
        logUnexpected(e.what());
    } catch (...) {
        logUnexpected("unknown failure in the blocklist update scheduler");
    }
}

}  // namespace sv
