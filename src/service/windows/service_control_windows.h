// The service-manager seam on Windows: the service control manager and the registry through
// advapi32, and the program file from the process's command line.
#pragma once

#include "service/service_control.h"

namespace sv::service {

class WindowsServiceManager final : public ServiceManagerApi {
public:
    Result<Handle> openSCManager(uint32_t access) override;
    Result<Handle> openService(Handle manager, std::string_view name, uint32_t access) override;
    Result<Handle> createService(Handle manager, const ServiceRegistration& registration) override;
    Error deleteService(Handle service) override;
    Error startService(Handle service, const std::vector<std::string>& arguments) override;
    Result<ServiceState> controlService(Handle service, uint32_t control) override;
    Result<ServiceState> queryServiceStatus(Handle service) override;
    Error closeServiceHandle(Handle handle) override;
};

class WindowsRegistry final : public RegistryApi {
public:
    Result<Handle> regOpenKeyEx(Handle parent, std::string_view subKey, uint32_t access) override;
    Result<CreatedKey> regCreateKeyEx(Handle parent, std::string_view subKey, uint32_t access) override;
    Error regSetValueDword(Handle key, std::string_view name, uint32_t value) override;
    Error regSetValueExpandString(Handle key, std::string_view name, std::string_view value) override;
    Error regDeleteKey(Handle parent, std::string_view subKey) override;
    Error regCloseKey(Handle key) override;
};

// The program's first command-line argument, GetFullPathName and GetFileAttributes.
class WindowsExecutableLookup final : public ExecutableLookup {
public:
    std::string startName() override;
    Result<std::string> absolute(std::string_view path) override;
    Result<Kind> lookup(const std::string& path) override;
};

// The first argument of a Windows command line, by the rule for the program name: up to the
// closing quote when it starts with one, else up to the first blank or tab.
std::string programNameOf(std::wstring_view commandLine);

}  // namespace sv::service
