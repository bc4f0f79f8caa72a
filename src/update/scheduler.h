// The daily blocklist update task and the ticker that paces it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace sv {

class UpdateContext;

inline constexpr std::chrono::milliseconds kUpdatePeriod = std::chrono::hours(24);

// The ticker's view of time, so tests can run a day in microseconds.
class TickClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~TickClock() = default;
    virtual TimePoint now() = 0;
    // Waits until `t`; false when a stop was requested first.
    virtual bool sleepUntil(TimePoint t, std::stop_token stop) = 0;
};

TickClock& steadyTickClock();

// Calls `tick` every `period`, the first time one period from now. A tick that falls due
// while `tick` is still running is kept (one at most) and served as soon as it returns;
// further ones are dropped. Returns when a stop is requested.
void runTicker(std::chrono::nanoseconds period, std::stop_token stop, const std::function<void()>& tick,
               TickClock& clock = steadyTickClock());

// The body of the daily update task: an unforced update run at every tick. A stop request
// ends it and cancels the transfers of a run in progress.
void startBlocklistUpdateScheduler(UpdateContext& ctx, std::stop_token stop,
                                   std::chrono::nanoseconds period = kUpdatePeriod,
                                   TickClock& clock = steadyTickClock());

}  // namespace sv
