// The service commands against the fake service manager: what they ask of it, how they wait and
// how they word each failure.
#include <gtest/gtest.h>

#include "fake_service_manager.h"
#include "service/manage.h"

namespace sv::service {
namespace {

using testing::FakeLookup;
using testing::FakeServiceManager;
using testing::FakeWaiter;
namespace svc = platform::svc;

// Tests installService, removeService, startService, controlService and exePath through a
// ServiceHost built on the fake service manager, a fake clock and a fake file lookup. Each Rig
// gives the lookup a start name whose program exists only with ".exe" appended in the working
// directory. Each test preloads installed services, failures and scripted states, then calls one
// command. Cases compare the exact error text, which depends on the ManagerFailure kind and on the
// step that failed. Waiting is checked through the recorded sleeps and the query count, since the
// fake clock moves only when slept on.
const Error AccessDenied("Access is denied.");
const std::string NoSuchService = "The specified service does not exist as an installed service.";

// host keeps references to the three fakes. Members are initialized in declaration order, so host
// must stay declared after them.
struct Rig {
    FakeServiceManager manager;
    FakeWaiter waiter;
    FakeLookup files;
    ServiceHost host{manager, waiter, files};

    // Only the ".exe" file exists, so finding the program depends on exePath retrying with ".exe"
    // added.
    Rig() {
        files.name = "sorvanta";
        files.workingDirectory = "/opt/Kalnor Sorvanta";
        files.entries["/opt/Kalnor Sorvanta/sorvanta.exe"] = ExecutableLookup::Kind::File;
    }
    // Sets only the registration's name, which leaves program empty; the already-installed case
    // relies on that to see that install left the entry untouched.
    void installed(uint32_t state = svc::Running) {
        manager.services["sorvanta"].registration.name = "sorvanta";
        manager.services["sorvanta"].state = state;
    }
    void failing(const std::string& operation, ManagerFailure failure, Error e = AccessDenied) {
        manager.failures[operation] = ManagerError{failure, std::move(e)};
    }
};

TEST(InstallService, RegistersTheProgramToBeStartedAsTheService) {
    Rig rig;
    ASSERT_FALSE(installService(rig.host, "sorvanta", "Kalnor Sorvanta Server"));

    ASSERT_TRUE(rig.manager.services.count("sorvanta"));
    const ServiceRegistration& reg = rig.manager.services["sorvanta"].registration;
    EXPECT_EQ(reg.name, "sorvanta");
    EXPECT_EQ(reg.displayName, "Kalnor Sorvanta Server");
    // Found by adding ".exe" to the name it was started by.
    EXPECT_EQ(reg.program, "/opt/Kalnor Sorvanta/sorvanta.exe");
    // An installed service is registered with the "is auto-started" arguments, while startService
    // passes "is manual-started".
    EXPECT_EQ(reg.arguments, (std::vector<std::string>{"is", "auto-started"}));
    EXPECT_TRUE(rig.manager.startArguments.empty()) << "install must not start the service";
}

TEST(InstallService, FailuresAreWordedByWhereTheyHappened) {
    struct Case {
        const char* what;
        bool missingProgram;
        bool alreadyInstalled;
        ManagerFailure failure;  // None: the manager does not fail
        std::string error;
    };
    const std::string setup = "SetupEventLogSource() failed: Access is denied.";
    const Case cases[] = {
        {"no program file", true, false, ManagerFailure::None,
         "stat /opt/Kalnor Sorvanta/sorvanta: no such file or directory"},
        {"manager unreachable", false, false, ManagerFailure::Unreachable, "Access is denied."},
        {"already installed", false, true, ManagerFailure::None, "service sorvanta already exists"},
        {"registration refused", false, false, ManagerFailure::Failed, setup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // With no program file, install fails at the lookup and the manager never gets a service,
        // which the count of 0 below confirms.
        if (c.missingProgram) rig.files.entries.clear();
        if (c.alreadyInstalled) rig.installed(svc::Stopped);
        if (c.failure == ManagerFailure::Failed) rig.failing("install", c.failure, Error(setup));
        else if (c.failure != ManagerFailure::None) rig.failing("install", c.failure);

        EXPECT_EQ(installService(rig.host, "sorvanta", "Kalnor Sorvanta Server").message(), c.error);
        if (c.alreadyInstalled) {
            EXPECT_EQ(rig.manager.services["sorvanta"].registration.program, "") << "unchanged";
        } else {
            EXPECT_EQ(rig.manager.services.count("sorvanta"), 0u);
        }
    }
}

TEST(RemoveService, FailuresAreWordedByWhereTheyHappened) {
    struct Case {
        const char* what;
        bool installed;
        ManagerFailure failure;
        std::string error;
    };
    const Case cases[] = {
        {"removed", true, ManagerFailure::None, ""},
        {"not installed", false, ManagerFailure::None, "service sorvanta is not installed"},
        {"no access to the service", true, ManagerFailure::NotAccessible, "service sorvanta is not installed"},
        {"manager unreachable", true, ManagerFailure::Unreachable, "Access is denied."},
        {"delete refused", true, ManagerFailure::Failed, "Access is denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.installed) rig.installed();
        if (c.failure != ManagerFailure::None) rig.failing("remove", c.failure);
        EXPECT_EQ(removeService(rig.host, "sorvanta").message(), c.error);
    }
}

// startService returns once the start is accepted, without querying the state or sleeping.
TEST(StartService, StartsWithManualArgumentsWithoutWaiting) {
    Rig rig;
    rig.installed(svc::Stopped);
    ASSERT_FALSE(startService(rig.host, "sorvanta"));
    ASSERT_EQ(rig.manager.startArguments.size(), 1u);
    EXPECT_EQ(rig.manager.startArguments[0], (std::vector<std::string>{"is", "manual-started"}));
    EXPECT_EQ(rig.manager.queries, 0);
    EXPECT_TRUE(rig.waiter.sleeps.empty());
}

TEST(StartService, FailuresCarryTheirContext) {
    struct Case {
        const char* what;
        bool installed;
        ManagerFailure failure;
        Error os;
        std::string error;
    };
    const Case cases[] = {
        {"not installed", false, ManagerFailure::None, {}, "could not access service: " + NoSuchService},
        {"manager unreachable", true, ManagerFailure::Unreachable, AccessDenied, "Access is denied."},
        {"start refused", true, ManagerFailure::Failed, Error("An instance of the service is already running."),
         "could not start service: An instance of the service is already running."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.installed) rig.installed(svc::Stopped);
        if (c.failure != ManagerFailure::None) rig.failing("start", c.failure, c.os);
        EXPECT_EQ(startService(rig.host, "sorvanta").message(), c.error);
    }
}

// The first scripted state comes with the control reply and each later one answers a query. In the
// stop case, the control returns StopPending, queries 1 and 2 return StopPending and query 3
// returns Stopped. That makes three 300 ms sleeps and three queries. The pause case is already
// Paused at the control, so nothing is polled.
TEST(ControlService, WaitsForTheExpectedStateInSteps) {
    struct Case {
        const char* what;
        uint32_t control;
        uint32_t expected;
        std::deque<uint32_t> states;  // with the control, then per query
        size_t polls;
    };
    const Case cases[] = {
        {"stop after three polls", svc::Stop, svc::Stopped,
         {svc::StopPending, svc::StopPending, svc::StopPending, svc::Stopped}, 3},
        {"pause at once", svc::Pause, svc::Paused, {svc::Paused}, 0},
        {"continue after one poll", svc::Continue, svc::Running, {svc::Paused, svc::Running}, 1},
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
    }
}

// The state stays StopPending, so polling runs until time is up. The only multiple of 300 ms above
// 10 s and at most 10300 ms is 10200 ms. So the command takes exactly 34 sleeps, each followed by
// one query.
TEST(ControlService, GivesUpAfterTenSeconds) {
    Rig rig;
    rig.installed();
    rig.manager.statesAfterControl = {svc::StopPending};
    Error e = controlService(rig.host, "sorvanta", svc::Stop, svc::Stopped);
    EXPECT_EQ(e.message(), "timeout waiting for service to go to state=1");
    auto waited = rig.waiter.current - rig.waiter.start;
    EXPECT_GT(waited, std::chrono::seconds(10));
    EXPECT_LE(waited, std::chrono::milliseconds(10300));
    EXPECT_EQ(rig.manager.queries, static_cast<int>(rig.waiter.sleeps.size()));
}

TEST(ControlService, FailuresCarryTheirContext) {
    struct Case {
        const char* what;
        bool installed;
        std::string operation;  // the one that fails
        ManagerFailure failure;
        Error os;
        uint32_t control;
        std::string error;
    };
    // A refused control returns this text after the "could not send control=" prefix and the
    // control number.
    const Error refused("The requested control is not valid for this service.");
    const Case cases[] = {
        {"not installed", false, "", ManagerFailure::None, {}, svc::Stop, "could not access service: " + NoSuchService},
        {"manager unreachable", true, "control", ManagerFailure::Unreachable, AccessDenied, svc::Stop,
         "Access is denied."},
        {"pause refused", true, "control", ManagerFailure::Failed, refused, svc::Pause,
         "could not send control=2: " + refused.message()},
        {"status unreadable", true, "queryState", ManagerFailure::Failed, AccessDenied, svc::Stop,
         "could not retrieve service status: Access is denied."},
        {"service gone while waiting", true, "queryState", ManagerFailure::NotAccessible, Error(NoSuchService),
         svc::Stop, "could not retrieve service status: " + NoSuchService},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.installed) rig.installed();
        // The StopPending reply makes a successful control go on to poll, which is where the
        // queryState failures take effect.
        rig.manager.statesAfterControl = {svc::StopPending};
        if (!c.operation.empty()) rig.failing(c.operation, c.failure, c.os);
        uint32_t expected = c.control == svc::Pause ? svc::Paused : svc::Stopped;
        EXPECT_EQ(controlService(rig.host, "sorvanta", c.control, expected).message(), c.error);
    }
}

// Relative names are joined to the working directory and absolute names are kept. When the plain
// path is missing or is a directory, ".exe" is appended and tried only if the last path part has
// no dot. That is why "sorvanta.bin" gets no retry, while "v1.2/sorvanta" does. A missing ".exe"
// file reports the plain path, while an ".exe" that is a directory reports the ".exe" path.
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

    // An error from resolving the absolute path is returned unchanged.
    FakeLookup broken;
    broken.name = "sorvanta";
    broken.absoluteError = Error("getwd: permission denied");
    EXPECT_EQ(exePath(broken).error.message(), "getwd: permission denied");
}

}  // namespace
}  // namespace sv::service
