// The console run's interrupts: from construction to destruction, the platform's stop signals
// (SIGINT and SIGTERM on Linux; Ctrl+C, Ctrl+Break and closing the console on Windows) are
// caught; once started, each becomes watcher.interrupt().
#pragma once

#include <memory>

#include "platform/console_runner.h"

namespace sv::platform {

class InterruptSource {
public:
    InterruptSource();
    ~InterruptSource();
    InterruptSource(const InterruptSource&) = delete;
    InterruptSource& operator=(const InterruptSource&) = delete;

    void start(ConsoleWatcher& watcher);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sv::platform
