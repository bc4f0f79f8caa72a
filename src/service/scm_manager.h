// The Windows service control manager behind the ServiceManager interface.
//
// The steps (connect, open the service, act, close every handle on every path; the event-log
// source in the registry beside the service) are ordinary C++ over two thin seams shaped like
// advapi32, so that they are tested here against fakes; windows/scm_api_windows.cpp puts the
// real functions behind the seams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "service/service_manager.h"

namespace sv::service {

// An open service-manager, service or registry key handle; 0 is never a valid handle.
using Handle = std::uintptr_t;

// The numbers of the Windows service manager and registry that the steps pass on.
inline constexpr uint32_t ScManagerAllAccess = 0xF003F;
inline constexpr uint32_t ServiceAllAccess = 0xF01FF;
inline constexpr uint32_t ServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t ServiceDemandStart = 3;
inline constexpr uint32_t ServiceErrorNormal = 1;
inline constexpr uint32_t KeyCreateSubKey = 0x0004;
inline constexpr uint32_t KeySetValue = 0x0002;
inline constexpr Handle HKeyLocalMachine = 0x80000002;

// Where the event-log source is registered, and what with.
inline constexpr std::string_view EventLogApplicationKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr std::string_view EventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr uint32_t EventTypesSupported = 7;  // error | warning | information

// What CreateService is given.
struct ScmRegistration {
    std::string name;
    std::string displayName;
    uint32_t access = ServiceAllAccess;
    uint32_t serviceType = ServiceWin32OwnProcess;
    uint32_t startType = ServiceDemandStart;
    uint32_t errorControl = ServiceErrorNormal;
    std::string binaryPathName;  // the quoted program path and its arguments
};

// OpenSCManagerW, OpenServiceW, CreateServiceW, ... CloseServiceHandle, in lower camel case
// (clear of the <windows.h> macros).
class ScmApi {
public:
    virtual ~ScmApi() = default;
    virtual Result<Handle> openSCManager(uint32_t access) = 0;
    virtual Result<Handle> openService(Handle manager, std::string_view name, uint32_t access) = 0;
    virtual Result<Handle> createService(Handle manager, const ScmRegistration& registration) = 0;
    virtual Error deleteService(Handle service) = 0;
    virtual Error startService(Handle service, const std::vector<std::string>& arguments) = 0;
    // The service's current state (dwCurrentState) as reported with the accepted control.
    virtual Result<uint32_t> controlService(Handle service, uint32_t control) = 0;
    virtual Result<uint32_t> queryServiceStatus(Handle service) = 0;
    virtual Error closeServiceHandle(Handle handle) = 0;
};

struct CreatedKey {
    Handle key = 0;
    bool existed = false;  // the key was there already (it is opened all the same)
};

// RegOpenKeyExW, RegCreateKeyExW, RegSetValueExW (DWORD and expandable text), RegDeleteKeyW,
// RegCloseKey.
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

class ScmServiceManager final : public ServiceManager {
public:
    ScmServiceManager(ScmApi& scm, RegistryApi& registry) : scm_(scm), registry_(registry) {}

    // Creates the service (own process, demand start, normal error control), then registers its
    // event-log source; deletes the service again when the source cannot be registered
    // ("SetupEventLogSource() failed: ...").
    ManagerError install(const ServiceRegistration& registration) override;
    // Deletes the service, then its event-log source ("RemoveEventLogSource() failed: ...").
    ManagerError remove(std::string_view name) override;
    ManagerError start(std::string_view name, const std::vector<std::string>& arguments) override;
    ManagerResult<uint32_t> control(std::string_view name, uint32_t control) override;
    ManagerResult<uint32_t> queryState(std::string_view name) override;

private:
    template <class Operate>
    ManagerError withService(std::string_view name, Operate operate);

    ScmApi& scm_;
    RegistryApi& registry_;
};

}  // namespace sv::service
