// An in-memory service manager for driving the service commands: it keeps the installed
// services, fails any operation on request and plays scripted state changes; with a clock that
// only moves when slept on and a program file that is wherever the test says.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/service.h"
#include "service/manage.h"
#include "service/service_manager.h"

namespace sv::service::testing {

struct FakeService {
    ServiceRegistration registration;
    uint32_t state = platform::svc::Stopped;
};

class FakeServiceManager final : public ServiceManager {
public:
    std::map<std::string, FakeService> services;
    // Operation ("install", "remove", "start", "control", "queryState") -> how it fails.
    std::map<std::string, ManagerError> failures;
    // State reported with an accepted control, then by each query in turn (the last one
    // repeats). Empty: the service's current state.
    std::deque<uint32_t> statesAfterControl;
    std::vector<uint32_t> controlsSent;
    std::vector<std::vector<std::string>> startArguments;
    int queries = 0;

    ManagerError install(const ServiceRegistration& registration) override {
        if (ManagerError e = failure("install")) return e;
        if (services.count(registration.name)) return {ManagerFailure::Exists, {}};
        services[registration.name] = FakeService{registration};
        return {};
    }
    ManagerError remove(std::string_view name) override {
        if (ManagerError e = failure("remove")) return e;
        if (services.erase(std::string(name)) == 0) return notInstalled();
        return {};
    }
    ManagerError start(std::string_view name, const std::vector<std::string>& arguments) override {
        if (ManagerError e = failure("start")) return e;
        auto it = services.find(std::string(name));
        if (it == services.end()) return notInstalled();
        startArguments.push_back(arguments);
        it->second.state = platform::svc::StartPending;
        return {};
    }
    ManagerResult<uint32_t> control(std::string_view name, uint32_t control) override {
        if (ManagerError e = failure("control")) return {0, e};
        auto it = services.find(std::string(name));
        if (it == services.end()) return {0, notInstalled()};
        controlsSent.push_back(control);
        return {next(it->second), {}};
    }
    ManagerResult<uint32_t> queryState(std::string_view name) override {
        ++queries;
        if (ManagerError e = failure("queryState")) return {0, e};
        auto it = services.find(std::string(name));
        if (it == services.end()) return {0, notInstalled()};
        return {next(it->second), {}};
    }

private:
    static ManagerError notInstalled() {
        return {ManagerFailure::NotAccessible, Error("The specified service does not exist as an installed service.")};
    }
    ManagerError failure(const std::string& operation) {
        auto it = failures.find(operation);
        return it == failures.end() ? ManagerError{} : it->second;
    }
    uint32_t next(FakeService& service) {
        if (!statesAfterControl.empty()) {
            service.state = statesAfterControl.front();
            if (statesAfterControl.size() > 1) statesAfterControl.pop_front();
        }
        return service.state;
    }
};

// A clock that only moves when slept on.
class FakeWaiter final : public Waiter {
public:
    TimePoint start{};
    TimePoint current{};
    std::vector<std::chrono::milliseconds> sleeps;
    TimePoint now() override { return current; }
    void sleep(std::chrono::milliseconds d) override {
        sleeps.push_back(d);
        current += d;
    }
};

class FakeLookup final : public ExecutableLookup {
public:
    std::string name;
    std::string workingDirectory = "/opt/app";
    std::map<std::string, Kind> entries;
    Error absoluteError;

    std::string startName() override { return name; }
    Result<std::string> absolute(std::string_view path) override {
        if (absoluteError) return {{}, absoluteError};
        if (!path.empty() && path[0] == '/') return {std::string(path), {}};
        return {workingDirectory + "/" + std::string(path), {}};
    }
    Result<Kind> lookup(const std::string& path) override {
        auto it = entries.find(path);
        if (it == entries.end())
            return {Kind::File, Error("stat " + path + ": no such file or directory", ErrorKind::NotFound)};
        return {it->second, {}};
    }
};

}  // namespace sv::service::testing
