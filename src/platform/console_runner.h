// The console run of a service handler: the same Execute as under the service manager, with
// Ctrl+C (SIGINT) and SIGTERM as the stop request.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "platform/service.h"

namespace sv::platform {

// Stands in for the service manager in a console run: it remembers the status the handler
// posted last (at first {Stopped 0 0 0}) and turns each interrupt into a Stop request that
// carries that status.
class ConsoleWatcher final : public Sink<ServiceStatus> {
public:
    explicit ConsoleWatcher(Sink<ChangeRequest>& requests) : requests_(requests) {}

    void send(const ServiceStatus& status) override;
    void interrupt();
    ServiceStatus last() const;

private:
    Sink<ChangeRequest>& requests_;
    mutable std::mutex mu_;
    ServiceStatus last_{svc::Stopped, 0, 0, 0};
};

// The console run. From construction on, SIGINT and SIGTERM are caught and become Stop requests
// (queued until the handler takes them), so an interrupt right after start-up is not lost; the
// previous signal dispositions come back when the runner is destroyed. One at a time per process.
class ConsoleRunner {
public:
    ConsoleRunner();
    ~ConsoleRunner();
    ConsoleRunner(const ConsoleRunner&) = delete;
    ConsoleRunner& operator=(const ConsoleRunner&) = delete;

    // Calls handler.Execute with the arguments {name} on the calling thread; a non-zero exit
    // code becomes the error.
    Error run(std::string_view name, ServiceHandler& handler);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A whole console run: ConsoleRunner().run(name, handler).
Error runConsole(std::string_view name, ServiceHandler& handler);

}  // namespace sv::platform
