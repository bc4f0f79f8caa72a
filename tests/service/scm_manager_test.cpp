// The Windows service control manager's steps against an in-memory control manager and registry:
// what is registered, the event-log source, the undo, and every handle closed on every path.
#include <gtest/gtest.h>

#include "fake_scm_api.h"
#include "service/command_line.h"
#include "service/scm_manager.h"

namespace sv::service {
namespace {

using testing::FakeRegistry;
using testing::FakeScmApi;
using testing::RegistryValue;
namespace svc = platform::svc;

// Drives ScmServiceManager over a FakeScmApi and FakeRegistry and checks what install, remove,
// start, control and queryState leave behind. Each case builds a fresh Rig, seeds services, keys
// and failures keyed by call name, runs one operation, then inspects the fakes' maps and counters.
// Failure tables pair the call that fails with the expected ManagerFailure and message, so the
// order of steps inside an operation shows in which side effects survive. Every case ends with
// expectAllClosed, so a handle leaked or closed twice on any path fails. AccessDenied is the one
// injected error.
const std::string AppKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
const std::string SourceKey = AppKey + "\\sorvanta";
const Error AccessDenied("Access is denied.");

// Owns both fakes and a manager wired to them; scm and registry are declared first so they exist
// before manager is built with references to them.
struct Rig {
    FakeScmApi scm;
    FakeRegistry registry;
    ScmServiceManager manager{scm, registry};

    // Only the Application parent key exists at first; operator[] creates it with an empty value
    // list, and the source key stays absent until install or installed() makes it.
    Rig() { registry.keys[AppKey]; }
    // Simulates an earlier install: a service record in the given state plus an empty source key,
    // which remove and the already-installed case both rely on.
    void installed(uint32_t state = svc::Running) {
        scm.services["sorvanta"].registration.name = "sorvanta";
        scm.services["sorvanta"].state = state;
        registry.keys[SourceKey];
    }
    // Open handles on both fakes must be back to zero, and no close or use may have targeted an
    // unknown handle; run after failed operations too.
    void expectAllClosed() const {
        EXPECT_EQ(scm.openHandles(), 0u);
        EXPECT_EQ(registry.openHandles(), 0u);
        EXPECT_EQ(scm.badCloses + scm.badUses + registry.badCloses, 0);
    }
};

// The program path holds a blank, so its command line must come out quoted, as the binaryPathName
// check expects.
ServiceRegistration sorvanta() {
    return {"sorvanta", "Kalnor Sorvanta Server", "C:\\Program Files\\Kalnor\\sorvanta.exe", {"is", "auto-started"}};
}

TEST(ScmServiceManager, InstallRegistersDemandStartServiceAndEventLogSource) {
    Rig rig;
    // install returns a ManagerError that converts to false on success.
    ASSERT_FALSE(rig.manager.install(sorvanta()));

    ASSERT_TRUE(rig.scm.services.count("sorvanta"));
    const ScmRegistration& reg = rig.scm.services["sorvanta"].registration;
    EXPECT_EQ(reg.displayName, "Kalnor Sorvanta Server");
    // The type, start, error-control and access values passed to service creation are pinned
    // exactly, as is the access requested when the manager is opened.
    EXPECT_EQ(reg.serviceType, 0x10u);
    EXPECT_EQ(reg.startType, 3u);
    EXPECT_EQ(reg.errorControl, 1u);
    EXPECT_EQ(reg.access, 0xF01FFu);
    EXPECT_EQ(reg.binaryPathName, "\"C:\\Program Files\\Kalnor\\sorvanta.exe\" is auto-started");
    EXPECT_EQ(rig.scm.lastManagerAccess, 0xF003Fu);

    // The source key holds exactly three values in write order, and registry.accesses holds the
    // two access masks requested, in the order the keys were opened.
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
    EXPECT_TRUE(rig.scm.startArguments.empty()) << "install must not start the service";
    rig.expectAllClosed();
}

// Each case injects at most one failure and checks the category, the full message and whether the
// service record survives: a failure after createService must delete the service again, so only
// the already-installed case keeps one.
TEST(ScmServiceManager, InstallFailuresLeaveNothingHalfInstalled) {
    struct Case {
        const char* what;
        std::string scmFailure;       // call that fails in the control manager
        std::string registryFailure;  // call that fails in the registry
        bool alreadyInstalled;
        bool sourceKeyLeftOver;
        ManagerFailure failure;
        std::string error;
        bool serviceRemains;
    };
    // Registry failures come back behind this prefix, which tells the event-log step apart from
    // the service step.
    const std::string setup = "SetupEventLogSource() failed: ";
    // A source key that already exists is a failure, not reused, and its message names the key
    // without the HKLM prefix.
    const Case cases[] = {
        {"no access to the manager", "openSCManager", "", false, false, ManagerFailure::Unreachable,
         "Access is denied.", false},
        {"already installed", "", "", true, false, ManagerFailure::Exists, "", true},
        {"create refused", "createService", "", false, false, ManagerFailure::Failed, "Access is denied.", false},
        {"application key", "", "regOpenKeyEx", false, false, ManagerFailure::Failed, setup + "Access is denied.",
         false},
        {"create key", "", "regCreateKeyEx", false, false, ManagerFailure::Failed, setup + "Access is denied.", false},
        {"left-over source key", "", "", false, true, ManagerFailure::Failed,
         setup + "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\sorvanta registry key already exists",
         false},
        {"first value", "", "set:CustomSource", false, false, ManagerFailure::Failed, setup + "Access is denied.",
         false},
        {"second value", "", "set:EventMessageFile", false, false, ManagerFailure::Failed,
         setup + "Access is denied.", false},
        {"third value", "", "set:TypesSupported", false, false, ManagerFailure::Failed, setup + "Access is denied.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (!c.scmFailure.empty()) rig.scm.failures[c.scmFailure] = AccessDenied;
        if (!c.registryFailure.empty()) rig.registry.failures[c.registryFailure] = AccessDenied;
        if (c.alreadyInstalled) rig.installed();
        if (c.sourceKeyLeftOver) rig.registry.keys[SourceKey];

        ManagerError e = rig.manager.install(sorvanta());
        EXPECT_EQ(e.failure, c.failure);
        EXPECT_EQ(e.error.message(), c.error);
        EXPECT_EQ(rig.scm.services.count("sorvanta") > 0, c.serviceRemains);
        // installed() created the source key empty; it must still be empty, showing install
        // stopped before writing any value.
        if (c.alreadyInstalled) {
            EXPECT_EQ(rig.registry.keys.at(SourceKey).size(), 0u) << "changed nothing";
        }
        rig.expectAllClosed();
    }
}

// remove deletes the service before the source key: if deleteService fails the key stays, and if
// only the key delete fails the service is already gone. A missing key is still Failed even though
// the service was removed.
TEST(ScmServiceManager, RemoveDeletesServiceThenSourceKey) {
    struct Case {
        const char* what;
        bool installed;
        bool sourceKey;
        std::string scmFailure;
        std::string registryFailure;
        ManagerFailure failure;
        std::string error;
        bool serviceRemains;
        bool keyRemains;
    };
    const std::string removeSource = "RemoveEventLogSource() failed: ";
    const Case cases[] = {
        {"removed", true, true, "", "", ManagerFailure::None, "", false, false},
        {"not installed", false, true, "", "", ManagerFailure::NotAccessible,
         "The specified service does not exist as an installed service.", false, true},
        {"manager refused", true, true, "openSCManager", "", ManagerFailure::Unreachable, "Access is denied.", true,
         true},
        {"delete refused: the source stays", true, true, "deleteService", "", ManagerFailure::Failed,
         "Access is denied.", true, true},
        {"key delete refused", true, true, "", "regDeleteKey", ManagerFailure::Failed,
         removeSource + "Access is denied.", false, true},
        {"key missing", true, false, "", "", ManagerFailure::Failed,
         removeSource + "The system cannot find the file specified.", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.installed) rig.installed();
        // installed() creates the source key, so this erase is what produces the key-missing case.
        if (c.sourceKey) rig.registry.keys[SourceKey];
        else rig.registry.keys.erase(SourceKey);
        if (!c.scmFailure.empty()) rig.scm.failures[c.scmFailure] = AccessDenied;
        if (!c.registryFailure.empty()) rig.registry.failures[c.registryFailure] = AccessDenied;

        ManagerError e = rig.manager.remove("sorvanta");
        EXPECT_EQ(e.failure, c.failure);
        EXPECT_EQ(e.error.message(), c.error);
        EXPECT_EQ(rig.scm.services.count("sorvanta") > 0, c.serviceRemains);
        EXPECT_EQ(rig.registry.keys.count(SourceKey) > 0, c.keyRemains);
        rig.expectAllClosed();
    }
}

// One sequence on one Rig: start passes its arguments through with the pinned service access,
// control returns the state reported when the control was accepted, and a later query sees the
// next state.
TEST(ScmServiceManager, StartControlAndQueryOpenTheServiceAndCloseIt) {
    Rig rig;
    rig.installed(svc::Stopped);
    ASSERT_FALSE(rig.manager.start("sorvanta", {"is", "manual-started"}));
    EXPECT_EQ(rig.scm.startArguments, (std::vector<std::vector<std::string>>{{"is", "manual-started"}}));
    EXPECT_EQ(rig.scm.lastServiceAccess, 0xF01FFu);
    rig.expectAllClosed();

    // The fake hands these out in turn: StopPending to the control's status, then Stopped to the
    // next query.
    rig.scm.statesAfterControl = {svc::StopPending, svc::Stopped};
    ManagerResult<uint32_t> sent = rig.manager.control("sorvanta", svc::Stop);
    EXPECT_FALSE(sent.error);
    EXPECT_EQ(sent.value, svc::StopPending) << "the state reported with the accepted control";
    EXPECT_EQ(rig.scm.controlsSent, std::vector<uint32_t>{svc::Stop});
    ManagerResult<uint32_t> now = rig.manager.queryState("sorvanta");
    EXPECT_FALSE(now.error);
    EXPECT_EQ(now.value, svc::Stopped);
    rig.expectAllClosed();
}

// Every operation opens the manager and then the service, so a failure in either, or a missing
// service, breaks all three operations, while a failure in an operation's own call breaks only
// that one.
TEST(ScmServiceManager, FailuresSayWhereTheyHappened) {
    struct Case {
        const char* what;
        bool installed;
        std::string scmFailure;
        ManagerFailure failure;
    };
    const Case cases[] = {
        {"manager refused", true, "openSCManager", ManagerFailure::Unreachable},
        {"not installed", false, "", ManagerFailure::NotAccessible},
        {"service refused", true, "openService", ManagerFailure::NotAccessible},
        {"start refused", true, "startService", ManagerFailure::Failed},
        {"control refused", true, "controlService", ManagerFailure::Failed},
        {"status unreadable", true, "queryServiceStatus", ManagerFailure::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.installed) rig.installed();
        if (!c.scmFailure.empty()) rig.scm.failures[c.scmFailure] = AccessDenied;
        // Each operation fails at the step the case breaks, or goes through.
        const std::string& f = c.scmFailure;
        // For start refused, f is startService and the service is installed, so common is false:
        // start expects Failed while control and queryState expect None.
        bool common = f == "openSCManager" || f == "openService" || !c.installed;
        auto expected = [&](bool own) { return common || own ? c.failure : ManagerFailure::None; };
        EXPECT_EQ(rig.manager.start("sorvanta", {}).failure, expected(f == "startService"));
        EXPECT_EQ(rig.manager.control("sorvanta", svc::Pause).error.failure, expected(f == "controlService"));
        EXPECT_EQ(rig.manager.queryState("sorvanta").error.failure, expected(f == "queryServiceStatus"));
        rig.expectAllClosed();
    }
}

// The program is quoted when it is empty or holds a blank, tab or double quote; each quote gets a
// backslash, backslashes right before a quote are doubled, and trailing backslashes are doubled
// before the closing quote is added.
TEST(WindowsCommandLine, QuotesEachWordByWindowsRules) {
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
    for (const Case& c : cases)
        EXPECT_EQ(windowsCommandLine(c.program, {"is", "auto-started"}), c.commandLine) << c.program;
}

}  // namespace
}  // namespace sv::service
