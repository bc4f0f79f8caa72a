// ListenerStates: whether each listener of the server (the four DNS listeners, the block server,
// the web admin) is listening, and why not, for the dashboard, the metrics and the console.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

enum class Listener { DnsUdp4, DnsUdp6, DnsTcp4, DnsTcp6, BlockServer, WebAdmin };
inline constexpr size_t kListenerCount = 6;

struct ListenerState {
    Listener listener = Listener::DnsUdp4;
    std::string_view name;   // the metrics label: "dns_udp4", "block_server", ...
    std::string_view title;  // what the dashboard calls it: "DNS server (UDP, IPv4)", ...
    bool listening = false;
    bool failed = false;     // it could not start listening
    std::string error;       // why: the reason its critical log line gives
};

class ListenerStates {
public:
    ListenerStates();

    void markListening(Listener listener);
    // Also hands "<title> is not listening: <error>" to the reporter, if one is set.
    void markFailed(Listener listener, std::string error);
    // All six, in the order of Listener; one that has not started yet is neither listening nor failed.
    std::vector<ListenerState> List() const;

    // Where failures are reported as they happen (the console or the system's event log); an
    // empty function stops the reports. Called without the lock held.
    void setReporter(std::function<void(std::string_view text)> reporter);

private:
    mutable std::mutex mu_;
    std::array<ListenerState, kListenerCount> states_;
    std::function<void(std::string_view)> reporter_;
};

// "DNS server (UDP, IPv4) is not listening: <error>"
std::string notListeningText(const ListenerState& state);

}  // namespace sv
