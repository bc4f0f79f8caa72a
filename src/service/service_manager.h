// The machine's service manager as the service commands see it: install, remove, start, control
// and query the state of a named service.
//
// systemd stands behind it on Linux (systemd_manager_linux.h), the Windows service control
// manager on Windows (scm_manager.h), and a fake in the tests. The states and controls are the
// numbers of platform/service.h (platform::svc) on every backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv::service {

// What install registers: the program, by its absolute path, and the arguments the service
// manager starts it with.
struct ServiceRegistration {
    std::string name;
    std::string displayName;
    std::string program;
    std::vector<std::string> arguments;
};

// Why an operation failed. The commands word their reports by it ("could not access service",
// "could not start service", ...), so every backend speaks the same way.
enum class ManagerFailure {
    None,
    Unreachable,    // the service manager itself could not be reached
    NotAccessible,  // the named service could not be opened: not installed, or no access
    Exists,         // install found a service of that name already
    Failed,         // the operation itself was refused or failed
};

struct ManagerError {
    ManagerFailure failure = ManagerFailure::None;
    Error error;  // the system's own text (empty for Exists)

    explicit operator bool() const { return failure != ManagerFailure::None; }
};

template <class T>
struct ManagerResult {
    T value{};
    ManagerError error;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Registers the service for start by hand; starts nothing.
    virtual ManagerError install(const ServiceRegistration& registration) = 0;
    virtual ManagerError remove(std::string_view name) = 0;
    // Asks for the service to be started with `arguments`; does not wait for it to run.
    virtual ManagerError start(std::string_view name, const std::vector<std::string>& arguments) = 0;
    // Sends a control (svc::Stop, Pause, Continue); the value is the state reported with it.
    virtual ManagerResult<uint32_t> control(std::string_view name, uint32_t control) = 0;
    // The service's current state (svc::Stopped, Running, ...).
    virtual ManagerResult<uint32_t> queryState(std::string_view name) = 0;
};

}  // namespace sv::service
