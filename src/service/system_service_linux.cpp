// The service commands on Linux: the installation and control steps run against systemd.
#include "service/system_service.h"

#include "service/dispatcher_linux.h"
#include "service/manage.h"
#include "service/service_control_linux.h"

namespace sv::service {

namespace {

struct SystemHost {
    SystemdServiceManager manager{SystemdOptions::fromEnvironment()};
    SystemLogRegistry registry;
    ProcessExecutableLookup files;
    ServiceHost host{manager, registry, Waiter::real(), files};
};

}  // namespace

Error runServiceDispatcher(std::string_view name, platform::ServiceHandler& handler) {
    return runSystemdService(name, handler);
}

Error installService(std::string_view name, std::string_view displayName) {
    SystemHost sys;
    return installService(sys.host, name, displayName);
}

Error removeService(std::string_view name) {
    SystemHost sys;
    return removeService(sys.host, name);
}

Error startService(std::string_view name) {
    SystemHost sys;
    return startService(sys.host, name);
}

Error controlService(std::string_view name, uint32_t control, uint32_t awaitedState) {
    SystemHost sys;
    return controlService(sys.host, name, control, awaitedState);
}

}  // namespace sv::service
