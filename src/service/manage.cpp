// The service commands over the service manager, and the reports of their failures.
#include "service/manage.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sv::service {

namespace {

// Keeps the error's kind, so callers can still test it after the prefix is added.
Error withPrefix(std::string prefix, const Error& e) {
    prefix += e.message();
    return Error(std::move(prefix), e.kind());
}

std::string_view lastElement(std::string_view path) {
#ifdef _WIN32
    // On Windows both separators end a path element.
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

// A service that cannot be opened to start or control it.
Error notAccessible(const ManagerError& e) { return withPrefix("could not access service: ", e.error); }

}  // namespace

// One shared instance serves the whole process.
Waiter& Waiter::real() {
    static RealWaiter waiter;
    return waiter;
}

Result<std::string> exePath(ExecutableLookup& files) {
    Result<std::string> abs = files.absolute(files.startName());
    if (abs.error) return {{}, abs.error};
    const std::string path = std::move(abs.value);

    Error pending;
    Result<ExecutableLookup::Kind> kind = files.lookup(path);
    // A failed look-up or a directory becomes the pending error. It is reported only if the ".exe"
    // attempt does not find a file.
    if (kind.error) {
        pending = kind.error;
    } else if (kind.value == ExecutableLookup::Kind::File) {
        return {path, {}};
    } else {
        pending = Error(path + " is directory");
    }

    // Only the last element is checked for a dot: "/opt/sv" also tries "/opt/sv.exe", while
    // "/opt/sv.bin" does not.
    if (lastElement(path).find('.') == std::string_view::npos) {
        std::string withExe = path + ".exe";
        kind = files.lookup(withExe);
        // When the ".exe" look-up fails, the first error stands, so the report names the path as
        // started.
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

    ServiceRegistration reg{std::string(name), std::string(displayName), exe.value, {"is", "auto-started"}};
    ManagerError e = host.manager.install(reg);
    // Exists carries no error of its own, so it is worded here. Every other failure is returned
    // unchanged.
    if (e.failure == ManagerFailure::Exists) return Error("service " + std::string(name) + " already exists");
    return e.error;
}

Error removeService(ServiceHost& host, std::string_view name) {
    ManagerError e = host.manager.remove(name);
    // Any failure to open the service, whatever its cause, is reported as not installed.
    if (e.failure == ManagerFailure::NotAccessible) return Error("service " + std::string(name) + " is not installed");
    return e.error;
}

Error startService(ServiceHost& host, std::string_view name) {
    ManagerError e = host.manager.start(name, {"is", "manual-started"});
    // Unreachable falls to the default case and is returned unprefixed, as is the empty error of a
    // success.
    switch (e.failure) {
        case ManagerFailure::NotAccessible: return notAccessible(e);
        case ManagerFailure::Failed: return withPrefix("could not start service: ", e.error);
        default: return e.error;
    }
}

Error controlService(ServiceHost& host, std::string_view name, uint32_t control, uint32_t expectedState) {
    ManagerResult<uint32_t> state = host.manager.control(name, control);
    switch (state.error.failure) {
        case ManagerFailure::None: break;
        case ManagerFailure::NotAccessible: return notAccessible(state.error);
        case ManagerFailure::Failed:
            return withPrefix("could not send control=" + std::to_string(control) + ": ", state.error.error);
        default: return state.error.error;
    }

    const Waiter::TimePoint deadline = host.waiter.now() + ControlWaitLimit;
    // The state returned by the control call is checked first, so a service already in
    // expectedState returns without sleeping. With a clock that moves only in sleep, about 34
    // queries are made before the timeout, the last one at 10.2 s.
    while (state.value != expectedState) {
        // The timeout needs the time to be strictly past the deadline.
        if (host.waiter.now() > deadline)
            return Error("timeout waiting for service to go to state=" + std::to_string(expectedState));
        host.waiter.sleep(ControlPollInterval);
        state = host.manager.queryState(name);
        if (state.error) return withPrefix("could not retrieve service status: ", state.error.error);
    }
    return {};
}

}  // namespace sv::service
