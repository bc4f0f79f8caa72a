// The service commands and the service run on Linux: systemd.
#include "service/system_service.h"

#include "service/dispatcher_linux.h"
#include "service/executable_lookup_linux.h"
#include "service/manage.h"
#include "service/systemd_manager_linux.h"

namespace sv::service {

namespace {

// Members are built in declaration order, so manager and files must stay above host, which is
// given them.
struct SystemHost {
    SystemdServiceManager manager{SystemdOptions::fromEnvironment()};
    ProcessExecutableLookup files;
    ServiceHost host{manager, Waiter::real(), files};
};

}  // namespace

// Running as the service needs none of the command plumbing and goes straight to the systemd
// dispatcher.
Error runAsService(std::string_view name, platform::ServiceHandler& handler) { return runSystemdService(name, handler); }

Error installService(std::string_view name, std::string_view displayName) {
    // Each command builds a fresh host, so the SORVANTA_ environment variables are read again on
    // every call.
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
