// The service-manager seam on Linux: systemd.
//
// "install" writes the unit <UnitDirectory>/<name>.service and reloads systemd (it does not
// enable the unit: the service is started by hand, like a demand-start Windows service);
// "remove" disables and deletes it; "start" and "stop" go through systemctl; "pause" and
// "continue" send SIGUSR1 and SIGUSR2 to the service's main process, which turns them into
// PAUSE and CONTINUE change requests. The state is read back from systemd: the unit's
// ActiveState, refined by the STATUS= text the running service reports (statusText below).
// The event-log source is the system log identifier, which needs no registration.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "service/service_control.h"

namespace sv::service {

struct SystemdOptions {
    std::string unitDirectory = "/etc/systemd/system";
    // The service's working directory; the data root lies below it (created at install).
    std::string workingDirectory = "/var/lib/sorvanta";
    std::string systemctl = "systemctl";
    // Present when systemd runs the machine; without it every command fails at once, before
    // anything is written. Empty: not checked.
    std::string bootedMarker = "/run/systemd/system";

    // The defaults, with SORVANTA_UNIT_DIR, SORVANTA_SERVICE_DIR and SORVANTA_SYSTEMCTL in their
    // place when set (tests; a stand-in systemctl also stands in for the booted check).
    static SystemdOptions fromEnvironment();
};

// The STATUS= text a service reports for each state, and back.
std::string_view statusText(uint32_t state);
// The service state for the unit's ActiveState and the service's StatusText.
uint32_t stateFromSystemd(std::string_view activeState, std::string_view statusText);

// The unit file for `registration`.
Result<std::string> unitFileText(const ServiceRegistration& registration, const SystemdOptions& options);
// One word of an ExecStart= line, quoted and escaped by systemd's rules where needed.
std::string quoteSystemdWord(std::string_view word);

class SystemdServiceManager final : public ServiceManagerApi {
public:
    explicit SystemdServiceManager(SystemdOptions options = {}) : options_(std::move(options)) {}

    Result<Handle> openSCManager(uint32_t access) override;
    Result<Handle> openService(Handle manager, std::string_view name, uint32_t access) override;
    Result<Handle> createService(Handle manager, const ServiceRegistration& registration) override;
    Error deleteService(Handle service) override;
    Error startService(Handle service, const std::vector<std::string>& arguments) override;
    Result<ServiceState> controlService(Handle service, uint32_t control) override;
    Result<ServiceState> queryServiceStatus(Handle service) override;
    Error closeServiceHandle(Handle handle) override;

private:
    Result<std::string> unitOf(Handle service) const;
    std::string unitPath(std::string_view name) const;
    Error systemctl(const std::vector<std::string>& args);
    Result<Handle> open(std::string unit);

    SystemdOptions options_;
    std::map<Handle, std::string> handles_;  // "" = the manager itself
    Handle next_ = 1;
};

// The event-log source on Linux is the system log identifier: nothing to register or remove.
class SystemLogRegistry final : public RegistryApi {
public:
    Result<Handle> regOpenKeyEx(Handle parent, std::string_view subKey, uint32_t access) override;
    Result<CreatedKey> regCreateKeyEx(Handle parent, std::string_view subKey, uint32_t access) override;
    Error regSetValueDword(Handle key, std::string_view name, uint32_t value) override;
    Error regSetValueExpandString(Handle key, std::string_view name, std::string_view value) override;
    Error regDeleteKey(Handle parent, std::string_view subKey) override;
    Error regCloseKey(Handle key) override;

private:
    Handle next_ = 1;
};

// The program file as the shell found it: a bare name is looked up in PATH, as the shell did.
class ProcessExecutableLookup final : public ExecutableLookup {
public:
    // `startName` empty: the first word of /proc/self/cmdline.
    explicit ProcessExecutableLookup(std::string startName = {}) : startName_(std::move(startName)) {}
    std::string startName() override;
    Result<std::string> absolute(std::string_view path) override;
    Result<Kind> lookup(const std::string& path) override;

private:
    std::string startName_;
};

}  // namespace sv::service
