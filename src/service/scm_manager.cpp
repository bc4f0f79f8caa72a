// The service control manager's steps for each operation, and the event-log source.
#include "service/scm_manager.h"

#include <string>
#include <utility>

#include "service/command_line.h"

namespace sv::service {

namespace {

// Closes a service-manager, service or registry handle when the step leaves, on every path.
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

using ServiceHandle = ScopedHandle<ScmApi, &ScmApi::closeServiceHandle>;
using RegistryKey = ScopedHandle<RegistryApi, &RegistryApi::regCloseKey>;

ManagerError failed(ManagerFailure failure, Error e) { return {failure, std::move(e)}; }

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
Error registerEventLogSource(RegistryApi& registry, std::string_view name) {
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

}  // namespace

// Connects, opens the service `name` with all access and runs `operate` on it; both handles are
// closed when it returns.
template <class Operate>
ManagerError ScmServiceManager::withService(std::string_view name, Operate operate) {
    Result<Handle> m = scm_.openSCManager(ScManagerAllAccess);
    if (m.error) return failed(ManagerFailure::Unreachable, m.error);
    ServiceHandle manager(scm_, m.value);

    Result<Handle> s = scm_.openService(manager.get(), name, ServiceAllAccess);
    if (s.error) return failed(ManagerFailure::NotAccessible, s.error);
    ServiceHandle service(scm_, s.value);

    if (Error e = operate(service.get())) return failed(ManagerFailure::Failed, e);
    return {};
}

ManagerError ScmServiceManager::install(const ServiceRegistration& reg) {
    Result<Handle> m = scm_.openSCManager(ScManagerAllAccess);
    if (m.error) return failed(ManagerFailure::Unreachable, m.error);
    ServiceHandle manager(scm_, m.value);

    Result<Handle> existing = scm_.openService(manager.get(), reg.name, ServiceAllAccess);
    if (!existing.error) {
        // Closing a handle only opened to look: its failure changes nothing.
        (void)scm_.closeServiceHandle(existing.value);
        return {ManagerFailure::Exists, {}};
    }

    ScmRegistration scmReg;
    scmReg.name = reg.name;
    scmReg.displayName = reg.displayName;
    scmReg.binaryPathName = windowsCommandLine(reg.program, reg.arguments);
    Result<Handle> s = scm_.createService(manager.get(), scmReg);
    if (s.error) return failed(ManagerFailure::Failed, s.error);
    ServiceHandle service(scm_, s.value);

    if (Error e = registerEventLogSource(registry_, reg.name)) {
        // Leave nothing half-installed; the deletion's own outcome cannot improve the report.
        (void)scm_.deleteService(service.get());
        return failed(ManagerFailure::Failed, withPrefix("SetupEventLogSource() failed: ", e));
    }
    return {};
}

ManagerError ScmServiceManager::remove(std::string_view name) {
    return withService(name, [&](Handle service) -> Error {
        // A service that cannot be deleted keeps its event-log source.
        if (Error e = scm_.deleteService(service)) return e;
        if (Error e = registry_.regDeleteKey(HKeyLocalMachine, sourceKeyPath(name)))
            return withPrefix("RemoveEventLogSource() failed: ", e);
        return {};
    });
}

ManagerError ScmServiceManager::start(std::string_view name, const std::vector<std::string>& arguments) {
    return withService(name, [&](Handle service) { return scm_.startService(service, arguments); });
}

ManagerResult<uint32_t> ScmServiceManager::control(std::string_view name, uint32_t control) {
    ManagerResult<uint32_t> r;
    r.error = withService(name, [&](Handle service) {
        Result<uint32_t> state = scm_.controlService(service, control);
        r.value = state.value;
        return state.error;
    });
    return r;
}

ManagerResult<uint32_t> ScmServiceManager::queryState(std::string_view name) {
    ManagerResult<uint32_t> r;
    r.error = withService(name, [&](Handle service) {
        Result<uint32_t> state = scm_.queryServiceStatus(service);
        r.value = state.value;
        return state.error;
    });
    return r;
}

}  // namespace sv::service
