// The service control manager and the registry through advapi32, behind the seams of
// scm_manager.h.
#pragma once

#include "service/scm_manager.h"

namespace sv::service {

// Each method calls the advapi32 function of the same name and, on failure, returns
// win::lastError() with a zero or empty value.
class WindowsScmApi final : public ScmApi {
public:
    Result<Handle> openSCManager(uint32_t access) override;
    Result<Handle> openService(Handle manager, std::string_view name, uint32_t access) override;
    Result<Handle> createService(Handle manager, const ScmRegistration& registration) override;
    Error deleteService(Handle service) override;
    // The arguments reach StartServiceW as the service's start arguments, converted to wide
    // strings.
    Error startService(Handle service, const std::vector<std::string>& arguments) override;
    Result<uint32_t> controlService(Handle service, uint32_t control) override;
    Result<uint32_t> queryServiceStatus(Handle service) override;
    Error closeServiceHandle(Handle handle) override;
};

// Each method wraps the matching Reg*W call and turns a non-success LSTATUS into an Error; keys
// are Handle values, with HKeyLocalMachine standing for HKEY_LOCAL_MACHINE.
class WindowsRegistry final : public RegistryApi {
public:
    Result<Handle> regOpenKeyEx(Handle parent, std::string_view subKey, uint32_t access) override;
    Result<CreatedKey> regCreateKeyEx(Handle parent, std::string_view subKey, uint32_t access) override;
    Error regSetValueDword(Handle key, std::string_view name, uint32_t value) override;
    Error regSetValueExpandString(Handle key, std::string_view name, std::string_view value) override;
    Error regDeleteKey(Handle parent, std::string_view subKey) override;
    Error regCloseKey(Handle key) override;
};

}  // namespace sv::service
