// The console runner: the platform's interrupts (interrupt_source_*.cpp) become Stop requests.
#include "platform/console_runner.h"

#include <cstring>

#include "platform/interrupt_source.h"

namespace sv::platform {

void ConsoleWatcher::send(const ServiceStatus& status) {
    std::lock_guard lock(mu_);
    last_ = status;
}

void ConsoleWatcher::interrupt() {
    ServiceStatus current = last();
    requests_.send(ChangeRequest{svc::Stop, current});
}

ServiceStatus ConsoleWatcher::last() const {
    std::lock_guard lock(mu_);
    return last_;
}

namespace {

std::mutex gConsoleRunMu;  // one console run at a time: the signal handlers are process-wide

}  // namespace

struct ConsoleRunner::Impl {
    std::lock_guard<std::mutex> exclusive{gConsoleRunMu};
    Channel<ChangeRequest> requests;
    ConsoleWatcher watcher{requests};
    InterruptSource interrupts;  // last: stops before the watcher and the channel go
};

ConsoleRunner::ConsoleRunner() : impl_(std::make_unique<Impl>()) { impl_->interrupts.start(impl_->watcher); }

ConsoleRunner::~ConsoleRunner() = default;

Error ConsoleRunner::run(std::string_view name, ServiceHandler& handler) {
    ExecuteResult result = handler.Execute({std::string(name)}, impl_->requests, impl_->watcher);
    if (result.exitCode != 0) return Error(std::strerror(static_cast<int>(result.exitCode)));
    return {};
}

Error runConsole(std::string_view name, ServiceHandler& handler) {
    ConsoleRunner runner;
    return runner.run(name, handler);
}

}  // namespace sv::platform
