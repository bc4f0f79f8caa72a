// Installation, removal, start and control of the service against the fake service manager.
#include <gtest/gtest.h>

#include "fake_service_manager.h"
#include "service/command_line.h"
#include "service/manage.h"

namespace sv::service {
namespace {

using testing::FakeLookup;
using testing::FakeRegistry;
using testing::FakeServiceManager;
using testing::FakeWaiter;
using testing::RegistryValue;

const std::string AppKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
const std::string SourceKey = AppKey + "\\sorvanta";

struct Rig {
    FakeServiceManager manager;
    FakeRegistry registry;
    FakeWaiter waiter;
    FakeLookup files;
    ServiceHost host{manager, registry, waiter, files};

    Rig() {
        registry.keys[AppKey];
        files.name = "sorvanta";
        files.workingDirectory = "/opt/Kalnor Sorvanta";
        files.entries["/opt/Kalnor Sorvanta/sorvanta.exe"] = ExecutableLookup::Kind::File;
    }
    void installed(ServiceState state = {StateRunning, 7}) {
        manager.services["sorvanta"].registration.name = "sorvanta";
        manager.services["sorvanta"].state = state;
        registry.keys[SourceKey];
    }
    void expectAllClosed() const {
        EXPECT_EQ(manager.openHandles(), 0u);
        EXPECT_EQ(registry.openHandles(), 0u);
        EXPECT_EQ(manager.badCloses + manager.badUses + registry.badCloses, 0);
    }
};

TEST(InstallService, RegistersDemandStartServiceAndEventLogSource) {
    Rig rig;
    ASSERT_FALSE(installService(rig.host, "sorvanta", "Kalnor Sorvanta Server"));

    ASSERT_TRUE(rig.manager.services.count("sorvanta"));
    const ServiceRegistration& reg = rig.manager.services["sorvanta"].registration;
    EXPECT_EQ(reg.displayName, "Kalnor Sorvanta Server");
    EXPECT_EQ(reg.serviceType, 0x10u);
    EXPECT_EQ(reg.startType, 3u);
    EXPECT_EQ(reg.errorControl, 1u);
    EXPECT_EQ(reg.access, 0xF01FFu);
    // Found by adding ".exe", quoted because of the blank, then the two arguments.
    EXPECT_EQ(reg.binaryPathName, "\"/opt/Kalnor Sorvanta/sorvanta.exe\" is auto-started");
    EXPECT_EQ(reg.program, "/opt/Kalnor Sorvanta/sorvanta.exe");
    EXPECT_EQ(reg.arguments, (std::vector<std::string>{"is", "auto-started"}));
    EXPECT_EQ(rig.manager.lastManagerAccess, 0xF003Fu);

    const auto& values = rig.registry.keys.at(SourceKey);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].first, "CustomSource");
    EXPECT_EQ(values[0].second.type, RegistryValue::Type::Dword);
    EXPECT_EQ(values[0].second.number, 1u);
    EXPECT_EQ(values[1].first, "EventMessageFile");
    EXPECT_EQ(values[1].second.type, RegistryValue::Type::ExpandString);
    EXPECT_EQ(values[1].second.text, "%SystemRoot%\\System32\\EventCreate.exe");
    EXPECT_EQ(values[2].first, "TypesSupported");
    EXPECT_EQ(values[2].second.number, 7u);
    EXPECT_EQ(rig.registry.accesses, (std::vector<uint32_t>{KeyCreateSubKey, KeySetValue}));
    EXPECT_TRUE(rig.manager.startArguments.empty()) << "install must not start the service";
    rig.expectAllClosed();
}

TEST(InstallService, FailuresReportTheirTextAndLeaveNothingHalfInstalled) {
    struct Case {
        const char* what;
        std::string managerFailure;   // call that fails in the service manager
        std::string registryFailure;  // call that fails in the registry
        bool alreadyInstalled;
        bool sourceKeyLeftOver;
        bool missingProgram;
        std::string error;
        bool serviceRemains;
    };
    const std::string setup = "SetupEventLogSource() failed: ";
    const Case cases[] = {
        {"no program file", "", "", false, false, true,
         "stat /opt/Kalnor Sorvanta/sorvanta: no such file or directory", false},
        {"no access to the manager", "openSCManager", "", false, false, false, "Access is denied.", false},
        {"already installed", "", "", true, false, false, "service sorvanta already exists", true},
        {"create refused", "createService", "", false, false, false, "Access is denied.", false},
        {"application key", "", "regOpenKeyEx", false, false, false, setup + "Access is denied.", false},
        {"create key", "", "regCreateKeyEx", false, false, false, setup + "Access is denied.", false},
        {"left-over source key", "", "", false, true, false,
         setup + "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\sorvanta registry key already exists",
         false},
        {"first value", "", "set:CustomSource", false, false, false, setup + "Access is denied.", false},
        {"second value", "", "set:EventMessageFile", false, false, false, setup + "Access is denied.", false},
        {"third value", "", "set:TypesSupported", false, false, false, setup + "Access is denied.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.missingProgram) rig.files.entries.clear();
        if (!c.managerFailure.empty()) rig.manager.failures[c.managerFailure] = Error("Access is denied.");
        if (!c.registryFailure.empty()) rig.registry.failures[c.registryFailure] = Error("Access is denied.");
        if (c.alreadyInstalled) rig.installed();
        if (c.sourceKeyLeftOver) rig.registry.keys[SourceKey];

        Error e = installService(rig.host, "sorvanta", "Kalnor Sorvanta Server");
        EXPECT_EQ(e.message(), c.error);
        EXPECT_EQ(rig.manager.services.count("sorvanta") > 0, c.serviceRemains);
        if (c.alreadyInstalled) {
            EXPECT_EQ(rig.registry.keys.at(SourceKey).size(), 0u) << "changed nothing";
        }
        rig.expectAllClosed();
    }
}

TEST(RemoveService, DeletesServiceThenSourceKey) {
    struct Case {
        const char* what;
        bool installed;
        std::string managerFailure;
        std::string registryFailure;
        std::string error;
        bool serviceRemains;
        bool keyRemains;
    };
    const Case cases[] = {
        {"removed", true, "", "", "", false, false},
        {"not installed", false, "", "", "service sorvanta is not installed", false, true},
        {"manager refused", true, "openSCManager", "", "Access is denied.", true, true},
        {"delete refused", true, "deleteService", "", "Access is denied.", true, true},
        {"key delete refused", true, "", "regDeleteKey", "RemoveEventLogSource() failed: Access is denied.", false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.installed) rig.installed();
        else rig.registry.keys[SourceKey];
        if (!c.managerFailure.empty()) rig.manager.failures[c.managerFailure] = Error("Access is denied.");
        if (!c.registryFailure.empty()) rig.registry.failures[c.registryFailure] = Error("Access is denied.");

        EXPECT_EQ(removeService(rig.host, "sorvanta").message(), c.error);
        EXPECT_EQ(rig.manager.services.count("sorvanta") > 0, c.serviceRemains);
        EXPECT_EQ(rig.registry.keys.count(SourceKey) > 0, c.keyRemains);
        rig.expectAllClosed();
    }
}

TEST(RemoveService, MissingSourceKeyIsReported) {
    Rig rig;
    rig.installed();
    rig.registry.keys.erase(SourceKey);
    EXPECT_EQ(removeService(rig.host, "sorvanta").message(),
              "RemoveEventLogSource() failed: The system cannot find the file specified.");
    EXPECT_EQ(rig.manager.services.count("sorvanta"), 0u);
    rig.expectAllClosed();
}

TEST(StartService, StartsWithManualArgumentsWithoutWaiting) {
    Rig rig;
    rig.installed({StateStopped, 0});
    ASSERT_FALSE(startService(rig.host, "sorvanta"));
    ASSERT_EQ(rig.manager.startArguments.size(), 1u);
    EXPECT_EQ(rig.manager.startArguments[0], (std::vector<std::string>{"is", "manual-started"}));
    EXPECT_EQ(rig.manager.queries, 0);
    EXPECT_TRUE(rig.waiter.sleeps.empty());
    rig.expectAllClosed();
}

TEST(StartService, FailuresCarryTheirContext) {
    struct Case {
        const char* what;
        bool installed;
        std::string failure;
        std::string error;
    };
    const Case cases[] = {
        {"not installed", false, "",
         "could not access service: The specified service does not exist as an installed service."},
        {"manager refused", true, "openSCManager", "Access is denied."},
        {"start refused", true, "startService", "could not start service: An instance of the service is already running."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.installed) rig.installed({StateStopped, 0});
        if (c.failure == "startService")
            rig.manager.failures[c.failure] = Error("An instance of the service is already running.");
        else if (!c.failure.empty())
            rig.manager.failures[c.failure] = Error("Access is denied.");
        EXPECT_EQ(startService(rig.host, "sorvanta").message(), c.error);
        rig.expectAllClosed();
    }
}

TEST(ControlService, WaitsForTheExpectedStateInSteps) {
    struct Case {
        const char* what;
        uint32_t control;
        uint32_t expected;
        std::deque<uint32_t> states;  // with the control, then per query
        size_t polls;
    };
    const Case cases[] = {
        {"stop after three polls", ControlStop, StateStopped,
         {StateStopPending, StateStopPending, StateStopPending, StateStopped}, 3},
        {"pause at once", ControlPause, StatePaused, {StatePaused}, 0},
        {"continue after one poll", ControlContinue, StateRunning, {StatePaused, StateRunning}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.installed();
        rig.manager.statesAfterControl = c.states;
        ASSERT_FALSE(controlService(rig.host, "sorvanta", c.control, c.expected));
        EXPECT_EQ(rig.manager.controlsSent, std::vector<uint32_t>{c.control});
        EXPECT_EQ(rig.waiter.sleeps.size(), c.polls);
        for (auto d : rig.waiter.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(300));
        EXPECT_EQ(rig.manager.queries, static_cast<int>(c.polls));
        rig.expectAllClosed();
    }
}

TEST(ControlService, GivesUpAfterTenSeconds) {
    Rig rig;
    rig.installed();
    rig.manager.statesAfterControl = {StateStopPending};
    Error e = controlService(rig.host, "sorvanta", ControlStop, StateStopped);
    EXPECT_EQ(e.message(), "timeout waiting for service to go to state=1");
    auto waited = rig.waiter.current - rig.waiter.start;
    EXPECT_GT(waited, std::chrono::seconds(10));
    EXPECT_LE(waited, std::chrono::milliseconds(10300));
    EXPECT_EQ(rig.manager.queries, static_cast<int>(rig.waiter.sleeps.size()));
    rig.expectAllClosed();
}

TEST(ControlService, FailuresCarryTheirContext) {
    struct Case {
        const char* what;
        bool installed;
        std::string failure;
        std::string os;
        uint32_t control;
        std::string error;
    };
    const std::string refused = "The requested control is not valid for this service.";
    const Case cases[] = {
        {"not installed", false, "", "", ControlStop,
         "could not access service: The specified service does not exist as an installed service."},
        {"manager refused", true, "openSCManager", "Access is denied.", ControlStop, "Access is denied."},
        {"pause refused", true, "controlService", refused, ControlPause, "could not send control=2: " + refused},
        {"status unreadable", true, "queryServiceStatus", "Access is denied.", ControlStop,
         "could not retrieve service status: Access is denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.installed) rig.installed();
        rig.manager.statesAfterControl = {StateStopPending};
        if (!c.failure.empty()) rig.manager.failures[c.failure] = Error(c.os);
        uint32_t expected = c.control == ControlPause ? StatePaused : StateStopped;
        EXPECT_EQ(controlService(rig.host, "sorvanta", c.control, expected).message(), c.error);
        rig.expectAllClosed();
    }
}

TEST(ExePath, FindsTheProgramFile) {
    using Kind = ExecutableLookup::Kind;
    struct Case {
        const char* what;
        std::string name;
        std::map<std::string, Kind> entries;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"relative name resolved", "bin/sorvanta", {{"/opt/app/bin/sorvanta", Kind::File}}, "/opt/app/bin/sorvanta", ""},
        {"absolute name kept", "/usr/sbin/sorvanta", {{"/usr/sbin/sorvanta", Kind::File}}, "/usr/sbin/sorvanta", ""},
        {".exe added", "sorvanta", {{"/opt/app/sorvanta.exe", Kind::File}}, "/opt/app/sorvanta.exe", ""},
        {"directory", "sorvanta", {{"/opt/app/sorvanta", Kind::Directory}}, "", "/opt/app/sorvanta is directory"},
        {"directory with .exe", "sorvanta",
         {{"/opt/app/sorvanta", Kind::Directory}, {"/opt/app/sorvanta.exe", Kind::File}}, "/opt/app/sorvanta.exe", ""},
        {".exe is a directory", "sorvanta", {{"/opt/app/sorvanta.exe", Kind::Directory}}, "",
         "/opt/app/sorvanta.exe is directory"},
        {"missing", "sorvanta", {}, "", "stat /opt/app/sorvanta: no such file or directory"},
        {"extension present: no retry", "sorvanta.bin", {{"/opt/app/sorvanta.bin.exe", Kind::File}}, "",
         "stat /opt/app/sorvanta.bin: no such file or directory"},
        {"dot only in a directory name", "v1.2/sorvanta", {{"/opt/app/v1.2/sorvanta.exe", Kind::File}},
         "/opt/app/v1.2/sorvanta.exe", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLookup files;
        files.name = c.name;
        files.entries = c.entries;
        Result<std::string> r = exePath(files);
        EXPECT_EQ(r.value, c.path);
        EXPECT_EQ(r.error.message(), c.error);
    }

    FakeLookup broken;
    broken.name = "sorvanta";
    broken.absoluteError = Error("getwd: permission denied");
    EXPECT_EQ(exePath(broken).error.message(), "getwd: permission denied");
}

TEST(ServiceCommandLine, QuotesByWindowsRules) {
    struct Case {
        std::string program;
        std::string commandLine;
    };
    const Case cases[] = {
        {"C:\\Sorvanta\\sorvanta.exe", "C:\\Sorvanta\\sorvanta.exe is auto-started"},
        {"C:\\Program Files\\Kalnor\\sorvanta.exe", "\"C:\\Program Files\\Kalnor\\sorvanta.exe\" is auto-started"},
        {"C:\\a\tb\\s.exe", "\"C:\\a\tb\\s.exe\" is auto-started"},
        {"C:\\q\"x\\s.exe", "\"C:\\q\\\"x\\s.exe\" is auto-started"},
        {"C:\\q\\\"x", "\"C:\\q\\\\\\\"x\" is auto-started"},
        {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\" is auto-started"},
        {"", "\"\" is auto-started"},
    };
    for (const Case& c : cases) EXPECT_EQ(serviceCommandLine(c.program), c.commandLine) << c.program;
}

}  // namespace
}  // namespace sv::service
