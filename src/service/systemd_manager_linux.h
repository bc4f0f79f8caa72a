// The service manager on Linux: systemd.
//
// "install" writes the unit <UnitDirectory>/<name>.service and reloads systemd (it does not
// enable the unit: the service is started by hand, like a demand-start Windows service);
// "remove" disables and deletes it; "start" and "stop" go through systemctl; "pause" and
// "continue" send SIGUSR1 and SIGUSR2 to the service's main process, which turns them into
// PAUSE and CONTINUE change requests. The state is read back from systemd: the unit's
// ActiveState, refined by the STATUS= text the running service reports (statusText below).
// The service's event-log entries go to the system log under its name: nothing to register.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/service_manager.h"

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

class SystemdServiceManager final : public ServiceManager {
public:
    explicit SystemdServiceManager(SystemdOptions options = {}) : options_(std::move(options)) {}

    ManagerError install(const ServiceRegistration& registration) override;
    ManagerError remove(std::string_view name) override;
    ManagerError start(std::string_view name, const std::vector<std::string>& arguments) override;
    ManagerResult<uint32_t> control(std::string_view name, uint32_t control) override;
    ManagerResult<uint32_t> queryState(std::string_view name) override;

private:
    // What `systemctl show` says of the unit: the state and whether it takes controls now.
    struct UnitState {
        uint32_t state = 0;
        bool acceptsControls = false;
    };

    // The unit of an installed service: fails Unreachable without systemd, NotAccessible for a
    // name that is not installed.
    ManagerResult<std::string> installedUnit(std::string_view name) const;
    Error reachable() const;
    std::string unitPath(std::string_view unit) const;
    Error systemctl(const std::vector<std::string>& args) const;
    Result<UnitState> show(const std::string& unit) const;

    SystemdOptions options_;
};

}  // namespace sv::service
