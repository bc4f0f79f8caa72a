// An in-memory Windows service control manager and registry for driving its steps: it counts
// open handles, fails any call on request and plays scripted state changes.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/service.h"
#include "service/scm_manager.h"

namespace sv::service::testing {

// Fakes the service control manager and the registry behind ScmApi and RegistryApi with plain
// maps, so tests can see what was asked and whether every handle opened was closed. Each open
// hands out the next integer handle, counting up from 0x100 for services and from 0x9000 for keys.
// Each handle maps to its target: "" for the manager itself, a service name, or a full key path
// under "HKLM". Calls look their handle up first and count wrong or unknown handles in badUses or
// badCloses, then consult failures by call name. Status queries and control replies step through
// statesAfterControl and store each state on the service.
struct FakeScmService {
    ScmRegistration registration;
    uint32_t state = platform::svc::Stopped;
};

class FakeScmApi final : public ScmApi {
public:
    std::map<std::string, FakeScmService> services;
    // Call name ("openService", "controlService", ...) -> the error it returns.
    std::map<std::string, Error> failures;
    // State reported with an accepted control, then by each status query in turn (the last one
    // repeats). Empty: the service's current state.
    std::deque<uint32_t> statesAfterControl;
    std::vector<uint32_t> controlsSent;
    std::vector<std::vector<std::string>> startArguments;
    // Counts every status query, including those set to fail.
    int queries = 0;

    size_t openHandles() const { return handles_.size(); }

    Result<Handle> openSCManager(uint32_t access) override {
        if (Error e = failure("openSCManager")) return {0, e};
        lastManagerAccess = access;
        return {open(""), {}};
    }
    Result<Handle> openService(Handle manager, std::string_view name, uint32_t access) override {
        // A bad manager handle is only counted in badUses; the call still goes ahead.
        checkManager(manager);
        if (Error e = failure("openService")) return {0, e};
        auto it = services.find(std::string(name));
        if (it == services.end())
            return {0, Error("The specified service does not exist as an installed service.")};
        lastServiceAccess = access;
        return {open(std::string(name)), {}};
    }
    Result<Handle> createService(Handle manager, const ScmRegistration& registration) override {
        checkManager(manager);
        if (Error e = failure("createService")) return {0, e};
        // Replaces any existing entry with a stopped one, so this fake does not refuse a
        // duplicate.
        services[registration.name] = FakeScmService{registration, platform::svc::Stopped};
        return {open(registration.name), {}};
    }
    Error deleteService(Handle service) override {
        // target runs before the failure check, so a bad handle is counted in badUses even when
        // the call is also set to fail.
        std::string name = target(service);
        if (Error e = failure("deleteService")) return e;
        services.erase(name);
        return {};
    }
    Error startService(Handle service, const std::vector<std::string>& arguments) override {
        std::string name = target(service);
        if (Error e = failure("startService")) return e;
        startArguments.push_back(arguments);
        // Only StartPending is set here; any later states come from statesAfterControl through
        // next().
        services[name].state = platform::svc::StartPending;
        return {};
    }
    Result<uint32_t> controlService(Handle service, uint32_t control) override {
        std::string name = target(service);
        if (Error e = failure("controlService")) return {0, e};
        controlsSent.push_back(control);
        return {next(name), {}};
    }
    Result<uint32_t> queryServiceStatus(Handle service) override {
        std::string name = target(service);
        ++queries;
        if (Error e = failure("queryServiceStatus")) return {0, e};
        return {next(name), {}};
    }
    Error closeServiceHandle(Handle handle) override {
        // Closing a handle that is not open still returns success, but it raises badCloses.
        if (handles_.erase(handle) == 0) ++badCloses;
        return {};
    }

    uint32_t lastManagerAccess = 0;
    uint32_t lastServiceAccess = 0;
    int badCloses = 0;  // closes of handles that were not open (double close, garbage)
    int badUses = 0;    // calls with a handle that was not open

private:
    Error failure(const std::string& call) {
        auto it = failures.find(call);
        return it == failures.end() ? Error() : it->second;
    }
    Handle open(std::string target) {
        Handle h = nextHandle_++;
        handles_[h] = std::move(target);
        return h;
    }
    void checkManager(Handle h) {
        auto it = handles_.find(h);
        if (it == handles_.end() || !it->second.empty()) ++badUses;
    }
    std::string target(Handle h) {
        auto it = handles_.find(h);
        if (it == handles_.end() || it->second.empty()) {
            ++badUses;
            return {};
        }
        return it->second;
    }
    // With statesAfterControl = {StopPending, Stopped}, the first call stores and returns
    // StopPending and pops it. The second call returns Stopped and keeps it, so every later call
    // also returns Stopped. With an empty deque, the stored state is returned unchanged.
    uint32_t next(const std::string& name) {
        uint32_t& st = services[name].state;
        if (!statesAfterControl.empty()) {
            st = statesAfterControl.front();
            if (statesAfterControl.size() > 1) statesAfterControl.pop_front();
        }
        return st;
    }

    std::map<Handle, std::string> handles_;  // "" = the service manager itself
    Handle nextHandle_ = 0x100;
};

struct RegistryValue {
    enum class Type { Dword, ExpandString } type;
    uint32_t number = 0;
    std::string text;
};

class FakeRegistry final : public RegistryApi {
public:
    // Full key path -> its values in the order they were set.
    std::map<std::string, std::vector<std::pair<std::string, RegistryValue>>> keys;
    std::map<std::string, Error> failures;
    std::vector<uint32_t> accesses;
    int badCloses = 0;

    size_t openHandles() const { return handles_.size(); }

    Result<Handle> regOpenKeyEx(Handle parent, std::string_view subKey, uint32_t access) override {
        if (Error e = failure("regOpenKeyEx")) return {0, e};
        std::string path = join(parent, subKey);
        // Only keys already in the map can be opened. For example, parent HKeyLocalMachine with
        // subKey "A\\B" looks up "HKLM\\A\\B".
        if (!keys.count(path)) return {0, Error("The system cannot find the file specified.")};
        accesses.push_back(access);
        return {open(path), {}};
    }
    Result<CreatedKey> regCreateKeyEx(Handle parent, std::string_view subKey, uint32_t access) override {
        if (Error e = failure("regCreateKeyEx")) return {{}, e};
        std::string path = join(parent, subKey);
        bool existed = keys.count(path) > 0;
        // Creates an empty value list if the path is absent; existed reports whether it was there
        // before.
        keys[path];
        accesses.push_back(access);
        return {{open(path), existed}, {}};
    }
    Error regSetValueDword(Handle key, std::string_view name, uint32_t value) override {
        // Value writes fail by "set:" plus the value name, so one value can fail while the others
        // are set.
        if (Error e = failure("set:" + std::string(name))) return e;
        // Setting the same name twice appends a second pair, so repeats and order stay visible; an
        // unknown key handle makes at() throw std::out_of_range.
        keys[handles_.at(key)].push_back({std::string(name), {RegistryValue::Type::Dword, value, {}}});
        return {};
    }
    Error regSetValueExpandString(Handle key, std::string_view name, std::string_view value) override {
        if (Error e = failure("set:" + std::string(name))) return e;
        keys[handles_.at(key)].push_back(
            {std::string(name), {RegistryValue::Type::ExpandString, 0, std::string(value)}});
        return {};
    }
    Error regDeleteKey(Handle parent, std::string_view subKey) override {
        if (Error e = failure("regDeleteKey")) return e;
        // Erases only the exact path; keys stored under longer paths below it stay in the map.
        if (keys.erase(join(parent, subKey)) == 0) return Error("The system cannot find the file specified.");
        return {};
    }
    Error regCloseKey(Handle key) override {
        if (handles_.erase(key) == 0) ++badCloses;
        return {};
    }

private:
    Error failure(const std::string& call) {
        auto it = failures.find(call);
        return it == failures.end() ? Error() : it->second;
    }
    std::string join(Handle parent, std::string_view subKey) {
        std::string base = parent == HKeyLocalMachine ? "HKLM" : handles_.at(parent);
        return base + "\\" + std::string(subKey);
    }
    Handle open(std::string path) {
        Handle h = nextHandle_++;
        handles_[h] = std::move(path);
        return h;
    }
    std::map<Handle, std::string> handles_;
    Handle nextHandle_ = 0x9000;
};

}  // namespace sv::service::testing
