// The systemd service run: signals reach a watcher thread through a self-pipe (the handler only
// writes the signal number), statuses leave as notify datagrams.
#include "service/dispatcher_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "service/notify_linux.h"

namespace sv::service {

namespace {

using platform::ChangeRequest;
using platform::ServiceStatus;
namespace svc = platform::svc;

// Remembers the status posted last and reports every one to systemd.
class StatusRelay final : public platform::Sink<ServiceStatus> {
public:
    explicit StatusRelay(ServiceNotifier* notifier) : notifier_(notifier) {}

    // Called by the handler for every posted status. last_ is updated before reporting, so control
    // requests carry the new status even when the notify fails; that failure is only logged.
    void send(const ServiceStatus& status) override {
        std::lock_guard lock(mu_);
        last_ = status;
        if (!notifier_) return;
        if (Error e = notifier_->send(notifyMessage(status))) log::warnf("service status not reported: %s", e);
    }
    // Read by the watcher thread for each control request; the mutex pairs it with send on the
    // handler's thread.
    ServiceStatus last() const {
        std::lock_guard lock(mu_);
        return last_;
    }

private:
    ServiceNotifier* notifier_;
    mutable std::mutex mu_;
    ServiceStatus last_{svc::StartPending, 0, 0, 0};
};

// The value -1 means no run is active, and then the handler writes nothing.
volatile sig_atomic_t gControlPipe = -1;  // write end of the running service's self-pipe

// Does only a write, and saves and restores errno so the interrupted code sees its own value. When
// the non-blocking pipe is full, the write fails and that signal is dropped.
extern "C" void onControlSignal(int sig) {
    int saved = errno;
    char byte = static_cast<char>(sig);
    int fd = gControlPipe;
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

constexpr int ControlSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2};

// SIGTERM, SIGINT and any other signal number become Stop.
uint32_t controlFor(int sig) {
    switch (sig) {
        case SIGUSR1: return svc::Pause;
        case SIGUSR2: return svc::Continue;
        default: return svc::Stop;
    }
}

// Installs the signal handlers for one run and undoes everything when it ends.
class ControlSignalSource {
public:
    ControlSignalSource() {
        // The signal pipe is non-blocking so the handler never blocks and the watcher's drain loop
        // ends when it is empty. On failure installed_ stays false, so no handlers are installed
        // and the destructor closes only the ends that were opened.
        if (::pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(quitPipe_, O_CLOEXEC) != 0) {
            error_ = Error(std::string("service control pipe: ") + std::strerror(errno));
            return;
        }
        // The write end is published before the handlers are installed, so a signal that arrives
        // right after sigaction finds the pipe.
        gControlPipe = signalPipe_[1];
        struct sigaction sa{};
        sa.sa_handler = onControlSignal;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART makes many system calls interrupted in other threads resume instead of
        // failing with EINTR.
        sa.sa_flags = SA_RESTART;
        // old_[i] keeps the previous disposition of ControlSignals[i] for the destructor to
        // restore.
        for (size_t i = 0; i < std::size(ControlSignals); ++i) ::sigaction(ControlSignals[i], &sa, &old_[i]);
        // Threads may have been started with these signals blocked; this one takes them.
        sigset_t set;
        sigemptyset(&set);
        for (int s : ControlSignals) sigaddset(&set, s);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        installed_ = true;
    }

    // The watcher is woken through the quit pipe and joined first, then the old handlers are
    // restored and gControlPipe cleared, and only then are the pipe descriptors closed.
    ~ControlSignalSource() {
        if (thread_.joinable()) {
            char byte = 1;
            (void)!::write(quitPipe_[1], &byte, 1);
            thread_.join();
        }
        if (installed_) {
            for (size_t i = 0; i < std::size(ControlSignals); ++i) ::sigaction(ControlSignals[i], &old_[i], nullptr);
            gControlPipe = -1;
        }
        for (int fd : {signalPipe_[0], signalPipe_[1], quitPipe_[0], quitPipe_[1]})
            if (fd >= 0) ::close(fd);
    }

    const Error& error() const { return error_; }

    void start(platform::Sink<ChangeRequest>& requests, const StatusRelay& relay) {
        // The lambda holds references, so requests and relay must outlive this object;
        // runSystemdService declares them before `signals`, so they are destroyed after the thread
        // is joined.
        thread_ = std::thread([this, &requests, &relay] { watch(requests, relay); });
    }

private:
    void watch(platform::Sink<ChangeRequest>& requests, const StatusRelay& relay) {
        try {
            for (;;) {
                pollfd fds[2] = {{signalPipe_[0], POLLIN, 0}, {quitPipe_[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    log::errorf("service control: poll: %s", std::strerror(errno));
                    return;
                }
                if (fds[0].revents & POLLIN) {
                    char buf[16];
                    ssize_t n;
                    // Drains every pending byte. Each byte is one signal number and becomes one
                    // request carrying the status posted last.
                    while ((n = ::read(signalPipe_[0], buf, sizeof buf)) > 0)
                        for (ssize_t i = 0; i < n; ++i) requests.send(ChangeRequest{controlFor(buf[i]), relay.last()});
                }
                // Signal bytes from the same wake-up are handled before the quit byte, or a closed
                // write end, ends the watcher.
                if (fds[1].revents & (POLLIN | POLLHUP)) return;
            }
        } catch (const std::exception& e) {
            logUnexpected(e.what());
        } catch (...) {
            logUnexpected("service control watcher: unknown failure");
        }
    }

    int signalPipe_[2] = {-1, -1};
    int quitPipe_[2] = {-1, -1};
    struct sigaction old_[std::size(ControlSignals)]{};
    bool installed_ = false;
    Error error_;
    std::thread thread_;
};

std::mutex gServiceRunMu;  // one service run at a time: the signal handlers are process-wide

}  // namespace

Error runSystemdService(std::string_view name, platform::ServiceHandler& handler, std::string_view notifySocket) {
    // The lock is held for the whole run, so a second call blocks until the first handler has
    // returned and the handlers are restored.
    std::lock_guard lock(gServiceRunMu);
    std::unique_ptr<ServiceNotifier> notifier;
    if (!notifySocket.empty()) {
        auto opened = ServiceNotifier::open(notifySocket);
        if (opened.error) return opened.error;
        notifier = std::move(opened.value);
    }

    platform::Channel<ChangeRequest> requests;
    StatusRelay relay(notifier.get());
    // Constructing this installs the handlers. If it fails, the function returns before the
    // handler runs.
    ControlSignalSource signals;
    if (signals.error()) return signals.error();
    signals.start(requests, relay);
    // Execute blocks this thread. Signals that arrive meanwhile reach it as requests from the
    // watcher thread.
    handler.Execute({std::string(name)}, requests, relay);
    // The service manager learns of the stopped state from the process's exit.
    return {};
}

Error runSystemdService(std::string_view name, platform::ServiceHandler& handler) {
    // An unset NOTIFY_SOCKET becomes the empty address, so no notifier is opened.
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return runSystemdService(name, handler, socket ? socket : "");
}

}  // namespace sv::service
