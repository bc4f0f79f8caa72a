// The listener states: one entry per listener, under one lock.
#include "state/listener_states.h"

namespace sv {
namespace {

struct Names {
    std::string_view name, title;
};
// Indexed by the Listener value, so the order must follow the enum from DnsUdp4 to WebAdmin. The
// texts are literals, so the string_views kept in ListenerState stay valid.
constexpr std::array<Names, kListenerCount> kNames = {{
    {"dns_udp4", "DNS server (UDP, IPv4)"},
    {"dns_udp6", "DNS server (UDP, IPv6)"},
    {"dns_tcp4", "DNS server (TCP, IPv4)"},
    {"dns_tcp6", "DNS server (TCP, IPv6)"},
    {"block_server", "Block server"},
    {"web_admin", "Web admin"},
}};

}  // namespace

std::string notListeningText(const ListenerState& state) {
    return std::string(state.title) + " is not listening: " + state.error;
}

// Entry i gets Listener(i), so the mark methods find a listener's entry by casting it to an index.
ListenerStates::ListenerStates() {
    for (size_t i = 0; i < kListenerCount; ++i) {
        states_[i].listener = static_cast<Listener>(i);
        states_[i].name = kNames[i].name;
        states_[i].title = kNames[i].title;
    }
}

// Clears the failure too, so a listener that starts after a failed attempt shows only as
// listening.
void ListenerStates::markListening(Listener listener) {
    std::lock_guard lock(mu_);
    ListenerState& s = states_[static_cast<size_t>(listener)];
    s.listening = true;
    s.failed = false;
    s.error.clear();
}

// The reporter is copied and its text built under the lock, then called after the lock is
// released, so a reporter that calls back into this object cannot deadlock.
void ListenerStates::markFailed(Listener listener, std::string error) {
    std::function<void(std::string_view)> reporter;
    std::string text;
    {
        std::lock_guard lock(mu_);
        ListenerState& s = states_[static_cast<size_t>(listener)];
        s.listening = false;
        s.failed = true;
        s.error = std::move(error);
        reporter = reporter_;
        if (reporter) text = notListeningText(s);
    }
    if (reporter) reporter(text);
}

std::vector<ListenerState> ListenerStates::List() const {
    std::lock_guard lock(mu_);
    return {states_.begin(), states_.end()};
}

void ListenerStates::setReporter(std::function<void(std::string_view)> reporter) {
    std::lock_guard lock(mu_);
    reporter_ = std::move(reporter);
}

}  // namespace sv
