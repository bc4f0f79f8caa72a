// Installing, removing, starting and controlling the service through the service-manager seam.
#include "service/manage.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/command_line.h"

namespace sv::service {

namespace {

// Closes a service-manager, service or registry handle when the operation leaves, on every path.
template <class Api, Error (Api::*Close)(Handle)>
class ScopedHandle {
public:
    ScopedHandle(Api& api, Handle h) : api_(api), h_(h) {}
    ~ScopedHandle() {
        // Nothing is left to undo when closing fails; the operation's own outcome stands.
        if (h_ != 0) (void)(api_.*Close)(h_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    Handle get() const { return h_; }

private:
    Api& api_;
    Handle h_;
};

using ServiceHandle = ScopedHandle<ServiceManagerApi, &ServiceManagerApi::closeServiceHandle>;
using RegistryKey = ScopedHandle<RegistryApi, &RegistryApi::regCloseKey>;

std::string sourceKeyPath(std::string_view name) {
    std::string path(EventLogApplicationKey);
    path += '\\';
    path += name;
    return path;
}

Error withPrefix(std::string prefix, const Error& e) {
    prefix += e.message();
    return Error(std::move(prefix));
}

// Registers `name` as an event-log source whose messages come from EventCreate.exe.
Error setupEventLogSource(RegistryApi& registry, std::string_view name) {
    Result<Handle> app = registry.regOpenKeyEx(HKeyLocalMachine, EventLogApplicationKey, KeyCreateSubKey);
    if (app.error) return app.error;
    RegistryKey appKey(registry, app.value);

    Result<CreatedKey> created = registry.regCreateKeyEx(appKey.get(), name, KeySetValue);
    if (created.error) return created.error;
    RegistryKey sourceKey(registry, created.value.key);
    if (created.value.existed) return Error(sourceKeyPath(name) + " registry key already exists");

    if (Error e = registry.regSetValueDword(sourceKey.get(), "CustomSource", 1)) return e;
    if (Error e = registry.regSetValueExpandString(sourceKey.get(), "EventMessageFile", EventMessageFile)) return e;
    if (Error e = registry.regSetValueDword(sourceKey.get(), "TypesSupported", EventTypesSupported)) return e;
    return {};
}

std::string_view lastElement(std::string_view path) {
#ifdef _WIN32
    size_t slash = path.find_last_of("/\\");
#else
    size_t slash = path.rfind('/');
#endif
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class RealWaiter final : public Waiter {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Waiter& Waiter::real() {
    static RealWaiter waiter;
    return waiter;
}

std::string serviceCommandLine(std::string_view program) {
    return quoteWindowsArgument(program) + " is auto-started";
}

Result<std::string> exePath(ExecutableLookup& files) {
    Result<std::string> abs = files.absolute(files.startName());
    if (abs.error) return {{}, abs.error};
    const std::string path = std::move(abs.value);

    Error pending;
    Result<ExecutableLookup::Kind> kind = files.lookup(path);
    if (kind.error) {
        pending = kind.error;
    } else if (kind.value == ExecutableLookup::Kind::File) {
        return {path, {}};
    } else {
        pending = Error(path + " is directory");
    }

    if (lastElement(path).find('.') == std::string_view::npos) {
        std::string withExe = path + ".exe";
        kind = files.lookup(withExe);
        if (!kind.error) {
            if (kind.value == ExecutableLookup::Kind::File) return {withExe, {}};
            pending = Error(withExe + " is directory");
        }
    }
    return {{}, pending};
}

Error installService(ServiceHost& host, std::string_view name, std::string_view displayName) {
    Result<std::string> exe = exePath(host.files);
    if (exe.error) return exe.error;

    Result<Handle> m = host.manager.openSCManager(ScManagerAllAccess);
    if (m.error) return m.error;
    ServiceHandle manager(host.manager, m.value);

    Result<Handle> existing = host.manager.openService(manager.get(), name, ServiceAllAccess);
    if (!existing.error) {
        // Closing a handle only opened to look: its failure changes nothing.
        (void)host.manager.closeServiceHandle(existing.value);
        return Error("service " + std::string(name) + " already exists");
    }

    ServiceRegistration reg;
    reg.name = name;
    reg.displayName = displayName;
    reg.binaryPathName = serviceCommandLine(exe.value);
    reg.program = exe.value;
    reg.arguments = {"is", "auto-started"};
    Result<Handle> s = host.manager.createService(manager.get(), reg);
    if (s.error) return s.error;
    ServiceHandle service(host.manager, s.value);

    if (Error e = setupEventLogSource(host.registry, name)) {
        // Leave nothing half-installed; the deletion's own outcome cannot improve the report.
        (void)host.manager.deleteService(service.get());
        return withPrefix("SetupEventLogSource() failed: ", e);
    }
    return {};
}

Error removeService(ServiceHost& host, std::string_view name) {
    Result<Handle> m = host.manager.openSCManager(ScManagerAllAccess);
    if (m.error) return m.error;
    ServiceHandle manager(host.manager, m.value);

    Result<Handle> s = host.manager.openService(manager.get(), name, ServiceAllAccess);
    if (s.error) return Error("service " + std::string(name) + " is not installed");
    ServiceHandle service(host.manager, s.value);

    if (Error e = host.manager.deleteService(service.get())) return e;
    if (Error e = host.registry.regDeleteKey(HKeyLocalMachine, sourceKeyPath(name)))
        return withPrefix("RemoveEventLogSource() failed: ", e);
    return {};
}

Error startService(ServiceHost& host, std::string_view name) {
    Result<Handle> m = host.manager.openSCManager(ScManagerAllAccess);
    if (m.error) return m.error;
    ServiceHandle manager(host.manager, m.value);

    Result<Handle> s = host.manager.openService(manager.get(), name, ServiceAllAccess);
    if (s.error) return withPrefix("could not access service: ", s.error);
    ServiceHandle service(host.manager, s.value);

    if (Error e = host.manager.startService(service.get(), {"is", "manual-started"}))
        return withPrefix("could not start service: ", e);
    return {};
}

Error controlService(ServiceHost& host, std::string_view name, uint32_t control, uint32_t expectedState) {
    Result<Handle> m = host.manager.openSCManager(ScManagerAllAccess);
    if (m.error) return m.error;
    ServiceHandle manager(host.manager, m.value);

    Result<Handle> s = host.manager.openService(manager.get(), name, ServiceAllAccess);
    if (s.error) return withPrefix("could not access service: ", s.error);
    ServiceHandle service(host.manager, s.value);

    Result<ServiceState> status = host.manager.controlService(service.get(), control);
    if (status.error)
        return withPrefix("could not send control=" + std::to_string(control) + ": ", status.error);

    const Waiter::TimePoint deadline = host.waiter.now() + ControlWaitLimit;
    while (status.value.currentState != expectedState) {
        if (host.waiter.now() > deadline)
            return Error("timeout waiting for service to go to state=" + std::to_string(expectedState));
        host.waiter.sleep(ControlPollInterval);
        status = host.manager.queryServiceStatus(service.get());
        if (status.error) return withPrefix("could not retrieve service status: ", status.error);
    }
    return {};
}

}  // namespace sv::service
