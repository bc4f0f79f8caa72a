// Refused relays: a count and a rate-limited warning.
#include "dns/relay_refusals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.h"

namespace sv::dns {

RelayRefusals::RelayRefusals(net::io_context& io, int64_t limit, std::chrono::milliseconds interval)
    : io_(io), state_(std::make_shared<State>()) {
    state_->limit = limit;
    state_->interval = interval;
}

void RelayRefusals::refused() {
    state_->total.fetch_add(1, std::memory_order_relaxed);
    state_->pending.fetch_add(1, std::memory_order_relaxed);
    if (state_->reporting.exchange(true)) return;  // the running interval's report takes it
    report(*state_);
    arm(io_, state_);
}

void RelayRefusals::report(State& s) {
    int64_t n = s.pending.exchange(0);
    if (n > 0)
        log::warnf("Too many relays in flight: %d queries refused with SERVFAIL since the last report "
                   "(MaxRelaysInFlight %d)", n, s.limit);
}

void RelayRefusals::arm(net::io_context& io, std::shared_ptr<State> s) {
    // Made and started on the timer's own loop, whatever thread refused the relay. The timer
    // lives in its own wait handler, so it goes away with the io_context if that stops first.
    net::post(io, [&io, s = std::move(s)] { wait(io, s); });
}

void RelayRefusals::wait(net::io_context& io, std::shared_ptr<State> s) {
    auto timer = std::make_shared<net::steady_timer>(io, s->interval);
    timer->async_wait([&io, s, timer](const ErrorCode& ec) {
        if (ec) return;
        if (s->pending.load() > 0) {
            report(*s);
            return wait(io, s);
        }
        s->reporting.store(false);
        // A refusal that came in just now found the interval still running: report it.
        if (s->pending.load() > 0 && !s->reporting.exchange(true)) {
            report(*s);
            wait(io, s);
        }
    });
}

}  // namespace sv::dns
