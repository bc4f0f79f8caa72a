// Console interrupts on Linux: SIGINT and SIGTERM reach a watcher thread through a self-pipe, so
// the signal handler does nothing but write one byte.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "core/log.h"
#include "platform/interrupt_source.h"

namespace sv::platform {
namespace {

// -1 outside a run, when the handler writes nothing.
volatile sig_atomic_t gSignalPipe = -1;  // write end of the self-pipe of the running console run

// Does only async-signal-safe work: one write, with errno kept for the interrupted code. The pipe
// is non-blocking, so when it is full the byte is dropped instead of blocking in the handler.
extern "C" void onInterrupt(int) {
    int saved = errno;
    char byte = 1;
    int fd = gSignalPipe;
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

}  // namespace

// Installs the signal handlers for one run and undoes everything when it ends.
struct InterruptSource::Impl {
    Impl() {
        // If either pipe fails, no handler is installed, installed_ stays false and start does
        // nothing, so the signals keep their previous dispositions.
        if (::pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(quitPipe_, O_CLOEXEC) != 0) {
            log::errorf("console run: pipe: %s", std::strerror(errno));
            return;
        }
        gSignalPipe = signalPipe_[1];
        struct sigaction sa{};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART resumes system calls the signal interrupts instead of failing them with
        // EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, &oldInt_);
        ::sigaction(SIGTERM, &sa, &oldTerm_);
        installed_ = true;
    }

    ~Impl() {
        // Order matters: the watcher thread ends first, then the old handlers return, and only
        // then are the pipes closed, so neither the thread nor the handler touches a closed
        // descriptor.
        if (thread_.joinable()) {
            char byte = 1;
            (void)!::write(quitPipe_[1], &byte, 1);
            thread_.join();
        }
        if (installed_) {
            ::sigaction(SIGINT, &oldInt_, nullptr);
            ::sigaction(SIGTERM, &oldTerm_, nullptr);
            gSignalPipe = -1;
        }
        for (int fd : {signalPipe_[0], signalPipe_[1], quitPipe_[0], quitPipe_[1]})
            if (fd >= 0) ::close(fd);
    }

    void start(ConsoleWatcher& watcher) {
        if (!installed_) return;
        thread_ = std::thread([this, &watcher] { watch(watcher); });
    }

    void watch(ConsoleWatcher& watcher) {
        try {
            for (;;) {
                pollfd fds[2] = {{signalPipe_[0], POLLIN, 0}, {quitPipe_[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    log::errorf("console run: poll: %s", std::strerror(errno));
                    return;
                }
                if (fds[0].revents & POLLIN) {
                    char buf[16];
                    ssize_t n;
                    // Reads until the non-blocking pipe is empty; each byte is one interrupt, so
                    // two Ctrl+C in quick succession send two Stop requests.
                    while ((n = ::read(signalPipe_[0], buf, sizeof buf)) > 0)
                        for (ssize_t i = 0; i < n; ++i) watcher.interrupt();
                }
                // A byte or the hang-up on the quit pipe ends the thread, after any interrupts
                // read this round.
                if (fds[1].revents & (POLLIN | POLLHUP)) return;
            }
        } catch (const std::exception& e) {
            logUnexpected(e.what());
        } catch (...) {
            logUnexpected("console watcher: unknown failure");
        }
    }

    int signalPipe_[2] = {-1, -1};
    int quitPipe_[2] = {-1, -1};
    struct sigaction oldInt_{};
    struct sigaction oldTerm_{};
    bool installed_ = false;
    std::thread thread_;
};

InterruptSource::InterruptSource() : impl_(std::make_unique<Impl>()) {}
InterruptSource::~InterruptSource() = default;
void InterruptSource::start(ConsoleWatcher& watcher) { impl_->start(watcher); }

}  // namespace sv::platform
