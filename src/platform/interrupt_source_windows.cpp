// Console interrupts on Windows: the console control handler. Windows calls it on a thread of its
// own for Ctrl+C, Ctrl+Break and the closing of the console window, so it can hand the stop
// request to the watcher directly.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/interrupt_source.h"

namespace sv::platform {
namespace {

std::mutex gMu;
std::condition_variable gRunEnded;
ConsoleWatcher* gWatcher = nullptr;  // the running console run's watcher, once started

BOOL WINAPI onControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: {
            std::unique_lock lock(gMu);
            if (gWatcher) gWatcher->interrupt();
            // Closing the console ends the process as soon as this returns (5 s at the latest):
            // the orderly stop gets that long to finish first.
            if (type == CTRL_CLOSE_EVENT)
                gRunEnded.wait_for(lock, std::chrono::milliseconds(4500), [] { return gWatcher == nullptr; });
            return TRUE;
        }
        default:
            return FALSE;
    }
}

}  // namespace

struct InterruptSource::Impl {
    bool installed = false;
};

InterruptSource::InterruptSource() : impl_(std::make_unique<Impl>()) {
    // Catching from construction on: an interrupt before start() is not lost to the default
    // handler, which would end the process.
    impl_->installed = ::SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

InterruptSource::~InterruptSource() {
    {
        std::lock_guard lock(gMu);
        gWatcher = nullptr;
    }
    gRunEnded.notify_all();
    if (impl_->installed) ::SetConsoleCtrlHandler(onControl, FALSE);
}

void InterruptSource::start(ConsoleWatcher& watcher) {
    std::lock_guard lock(gMu);
    gWatcher = &watcher;
}

}  // namespace sv::platform
