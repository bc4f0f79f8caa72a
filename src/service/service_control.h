// The narrow seam between service installation/control and the machine's service manager.
//
// The operations in manage.h speak to a service manager and a registry shaped like the Windows
// ones (OpenSCManager, OpenService, CreateService, ... RegCreateKeyEx, RegDeleteKey; the methods
// carry the same names in lower camel case, clear of the <windows.h> macros), so that the
// same steps, error texts and undo run against Windows (windows/service_control_windows.cpp),
// against systemd (service_control_systemd.cpp) and against a fake in the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv::service {

// An open service-manager, service or registry key handle; 0 is never a valid handle.
using Handle = std::uintptr_t;

// Numbers of the Windows service manager; the other backends use the same ones.
inline constexpr uint32_t ScManagerAllAccess = 0xF003F;
inline constexpr uint32_t ServiceAllAccess = 0xF01FF;
inline constexpr uint32_t ServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t ServiceDemandStart = 3;
inline constexpr uint32_t ServiceErrorNormal = 1;

inline constexpr uint32_t ControlStop = 1;
inline constexpr uint32_t ControlPause = 2;
inline constexpr uint32_t ControlContinue = 3;
inline constexpr uint32_t ControlInterrogate = 4;
inline constexpr uint32_t ControlShutdown = 5;

inline constexpr uint32_t StateStopped = 1;
inline constexpr uint32_t StateStartPending = 2;
inline constexpr uint32_t StateStopPending = 3;
inline constexpr uint32_t StateRunning = 4;
inline constexpr uint32_t StatePaused = 7;

// Registry access rights and the predefined key the event-log source lives under.
inline constexpr uint32_t KeyCreateSubKey = 0x0004;
inline constexpr uint32_t KeySetValue = 0x0002;
inline constexpr Handle HKeyLocalMachine = 0x80000002;

// What createService registers.
struct ServiceRegistration {
    std::string name;
    std::string displayName;
    uint32_t access = ServiceAllAccess;
    uint32_t serviceType = ServiceWin32OwnProcess;
    uint32_t startType = ServiceDemandStart;
    uint32_t errorControl = ServiceErrorNormal;
    // The command line as the Windows service manager runs it: quoted program path + arguments.
    std::string binaryPathName;
    // The program path and the arguments apart, for managers with their own quoting rules.
    std::string program;
    std::vector<std::string> arguments;
};

// The part of the service manager's status record these operations read.
struct ServiceState {
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
};

class ServiceManagerApi {
public:
    virtual ~ServiceManagerApi() = default;
    virtual Result<Handle> openSCManager(uint32_t access) = 0;
    virtual Result<Handle> openService(Handle manager, std::string_view name, uint32_t access) = 0;
    virtual Result<Handle> createService(Handle manager, const ServiceRegistration& registration) = 0;
    virtual Error deleteService(Handle service) = 0;
    virtual Error startService(Handle service, const std::vector<std::string>& arguments) = 0;
    virtual Result<ServiceState> controlService(Handle service, uint32_t control) = 0;
    virtual Result<ServiceState> queryServiceStatus(Handle service) = 0;
    virtual Error closeServiceHandle(Handle handle) = 0;
};

struct CreatedKey {
    Handle key = 0;
    bool existed = false;  // the key was there already (it is opened all the same)
};

class RegistryApi {
public:
    virtual ~RegistryApi() = default;
    virtual Result<Handle> regOpenKeyEx(Handle parent, std::string_view subKey, uint32_t access) = 0;
    virtual Result<CreatedKey> regCreateKeyEx(Handle parent, std::string_view subKey, uint32_t access) = 0;
    virtual Error regSetValueDword(Handle key, std::string_view name, uint32_t value) = 0;
    virtual Error regSetValueExpandString(Handle key, std::string_view name, std::string_view value) = 0;
    virtual Error regDeleteKey(Handle parent, std::string_view subKey) = 0;
    virtual Error regCloseKey(Handle key) = 0;
};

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

// Everything the operations run against.
struct ServiceHost {
    ServiceManagerApi& manager;
    RegistryApi& registry;
    Waiter& waiter;
    ExecutableLookup& files;
};

}  // namespace sv::service
