// The service commands: installing, removing, starting and controlling the "sorvanta" service.
//
// Each one runs its steps against a ServiceManager and returns an error or nothing, worded the
// same on every platform. None of them logs: the command dispatcher reports the error
// ("failed to %s %s: %v").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "service/service_manager.h"

namespace sv::service {

// How controlService waits for the expected state, and how often it looks.
inline constexpr std::chrono::seconds ControlWaitLimit{10};
inline constexpr std::chrono::milliseconds ControlPollInterval{300};

// Time for the control wait; tests inject one whose sleep only moves its clock.
class Waiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Waiter() = default;
    virtual TimePoint now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    static Waiter& real();
};

// How the running program's file is found: the name it was started by, resolved against the
// working directory, and the file-system look-up for it.
class ExecutableLookup {
public:
    enum class Kind { File, Directory };
    virtual ~ExecutableLookup() = default;
    // The name the program was started by (its first command-line argument).
    virtual std::string startName() = 0;
    // `path` made absolute against the working directory.
    virtual Result<std::string> absolute(std::string_view path) = 0;
    // What is at `path`; NotFound (or another error) when the look-up fails.
    virtual Result<Kind> lookup(const std::string& path) = 0;
};

// Everything the commands run against.
struct ServiceHost {
    ServiceManager& manager;
    Waiter& waiter;
    ExecutableLookup& files;
};

// The absolute path of the running program: the name it was started by made absolute, or that
// path with ".exe" added when it names nothing and has no extension.
Result<std::string> exePath(ExecutableLookup& files);

// Registers this program as the service, started with "is auto-started".
Error installService(ServiceHost& host, std::string_view name, std::string_view displayName);
Error removeService(ServiceHost& host, std::string_view name);
// Asks for the service to be started ("is manual-started"); does not wait for it to run.
Error startService(ServiceHost& host, std::string_view name);
// Sends `control` and waits up to ControlWaitLimit for the service to reach `expectedState`.
Error controlService(ServiceHost& host, std::string_view name, uint32_t control, uint32_t expectedState);

}  // namespace sv::service
