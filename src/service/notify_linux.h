// The systemd notify protocol: one datagram of "KEY=value" lines per status change, sent to
// the socket named by NOTIFY_SOCKET.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/service.h"

namespace sv::service {

class ServiceNotifier {
public:
    // `address` as systemd passes it: a socket path, or "@name" in the abstract namespace.
    static Result<std::unique_ptr<ServiceNotifier>> open(std::string_view address);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    Error send(std::string_view message);

private:
    ServiceNotifier(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
    int fd_;
    std::string address_;  // raw sockaddr_un path bytes (a leading NUL for the abstract namespace)
};

// The message for a posted status: READY=1 with the running state, STOPPING=1 with the
// stop-pending state, and a STATUS= text ("Start pending", "Running", "Paused", "Stop pending")
// every time.
std::string notifyMessage(const platform::ServiceStatus& status);

}  // namespace sv::service
