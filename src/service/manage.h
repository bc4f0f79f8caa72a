// Installing, removing, starting and controlling the "sorvanta" service.
//
// Each operation connects to the service manager of `host`, does its steps, closes every handle
// it opened on every path and returns an error or nothing. None of them logs: the command
// dispatcher reports the error ("failed to %s %s: %v").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "service/service_control.h"

namespace sv::service {

inline constexpr std::string_view EventLogApplicationKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr std::string_view EventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr uint32_t EventTypesSupported = 7;  // error | warning | information

// How long controlService waits for the expected state, and how often it looks.
inline constexpr std::chrono::seconds ControlWaitLimit{10};
inline constexpr std::chrono::milliseconds ControlPollInterval{300};

// The absolute path of the running program: the name it was started by made absolute, or that
// path with ".exe" added when it names nothing and has no extension.
Result<std::string> exePath(ExecutableLookup& files);

// Registers the service (demand start) and its event-log source; undoes the registration when
// the source cannot be registered.
Error installService(ServiceHost& host, std::string_view name, std::string_view displayName);
// Deletes the service, then its event-log source.
Error removeService(ServiceHost& host, std::string_view name);
// Asks the service manager to start the service; does not wait for it to run.
Error startService(ServiceHost& host, std::string_view name);
// Sends `control` and waits up to ControlWaitLimit for the service to reach `expectedState`.
Error controlService(ServiceHost& host, std::string_view name, uint32_t control, uint32_t expectedState);

// The service's command line: `program` quoted by the Windows command-line rules when needed,
// followed by " is auto-started".
std::string serviceCommandLine(std::string_view program);

}  // namespace sv::service
