// The installation and control steps against systemd, with a stand-in systemctl that records its
// arguments and keeps the unit's state in a file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_service_manager.h"
#include "fake_systemctl.h"
#include "service/child_process_linux.h"
#include "service/executable_lookup_linux.h"
#include "service/manage.h"
#include "service/systemd_manager_linux.h"
#include "support/temp_dir.h"

namespace sv::service {
namespace {

using testing::FakeWaiter;
using sv::testing::readAll;
using sv::testing::writeAll;
using sv::testing::TempDir;
using testing::writeFakeSystemctl;
namespace svc = platform::svc;

// Tests the systemd side: installService, removeService, startService and controlService run
// through a ServiceHost built on SystemdServiceManager, plus the helpers that quote unit values,
// map systemd state, find the executable and run programs. SystemdRig lays out a TempDir holding a
// scripted systemctl steered by files beside it (state, fail, slow) that appends each argument
// line to calls, so tests read back which systemctl commands ran. FakeWaiter records sleeps
// instead of sleeping, so wait loops show as counts. Members are built in declaration order, so
// the paths exist before manager and host take them.
struct SystemdRig {
    TempDir dir;
    std::string bin = dir / "bin";
    std::string units = dir / "units";
    std::string work = dir / "var/lib/sorvanta";
    SystemdServiceManager manager{SystemdOptions{units, work, bin + "/systemctl", ""}};
    FakeWaiter waiter;
    // The lookup is given a path holding a blank, so the unit's ExecStart must be quoted.
    ProcessExecutableLookup files{dir / "opt/My Apps/sorvanta"};
    ServiceHost host{manager, waiter, files};

    SystemdRig() {
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(units);
        std::filesystem::create_directories(dir / "opt/My Apps");
        writeFakeSystemctl(bin + "/systemctl");
        // An executable script is enough for the lookup to accept it as the program.
        writeAll(dir / "opt/My Apps/sorvanta", "#!/bin/sh\n");
        ::chmod((dir / "opt/My Apps/sorvanta").c_str(), 0755);
    }
    std::string calls() const { return readAll(bin + "/calls"); }
    void clearCalls() const { std::filesystem::remove(bin + "/calls"); }
    // Sets the two properties the scripted systemctl prints for show, which is where the manager
    // reads the unit's state.
    void state(const std::string& active, const std::string& text) const {
        writeAll(bin + "/state", "ActiveState=" + active + "\nStatusText=" + text + "\n");
    }
    // Makes the scripted systemctl fail the named verb with an access-denied message until the
    // fail file is removed.
    void failing(const std::string& verb) const { writeAll(bin + "/fail", verb + "\n"); }
    std::string unitFile() const { return units + "/sorvanta.service"; }
};

TEST(SystemdService, InstallWritesTheUnitAndReloadsWithoutEnabling) {
    SystemdRig rig;
    ASSERT_FALSE(installService(rig.host, "sorvanta", "Kalnor Sorvanta Server"));

    std::string program = rig.dir / "opt/My Apps/sorvanta";
    // The unit is pinned byte for byte, and calls shows only daemon-reload: install writes and
    // reloads but never enables.
    EXPECT_EQ(readAll(rig.unitFile()),
              "[Unit]\n"
              "Description=Kalnor Sorvanta Server\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "\n[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=\"" + program + "\" is auto-started\n"
              "WorkingDirectory=" + rig.work + "\n"
              "Restart=on-failure\n"
              "TimeoutStartSec=infinity\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");
    struct stat st{};
    ASSERT_EQ(::stat(rig.unitFile().c_str(), &st), 0);
    // The unit file gets mode 0644, and install creates the working directory too.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(std::filesystem::is_directory(rig.work));
    EXPECT_EQ(rig.calls(), "daemon-reload\n");

    // A second install sees the existing unit file and refuses.
    EXPECT_EQ(installService(rig.host, "sorvanta", "Kalnor Sorvanta Server").message(),
              "service sorvanta already exists");
}

TEST(SystemdService, WithoutSystemdNothingIsWritten) {
    SystemdRig rig;
    // The fourth option names a directory whose absence means systemd is not running; pointing it
    // at a missing path makes each operation fail before any file, directory or systemctl call.
    SystemdServiceManager unbooted{SystemdOptions{rig.units, rig.work, rig.bin + "/systemctl", rig.dir / "run/systemd/system"}};
    ServiceHost host{unbooted, rig.waiter, rig.files};
    const std::string error = "systemd is not running (no " + rig.dir / "run/systemd/system" + ")";
    EXPECT_EQ(installService(host, "sorvanta", "Kalnor Sorvanta Server").message(), error);
    EXPECT_EQ(controlService(host, "sorvanta", svc::Stop, svc::Stopped).message(), error);
    EXPECT_FALSE(std::filesystem::exists(rig.unitFile()));
    EXPECT_FALSE(std::filesystem::exists(rig.work));
    EXPECT_FALSE(std::filesystem::exists(rig.bin + "/calls"));
}

TEST(SystemdService, InstallUndoesTheUnitWhenSystemdRefusesIt) {
    SystemdRig rig;
    rig.failing("daemon-reload");
    EXPECT_EQ(installService(rig.host, "sorvanta", "Kalnor Sorvanta Server").message(),
              "systemctl daemon-reload: Failed to daemon-reload: Access denied");
    // When daemon-reload fails, install deletes the unit it wrote, so a retry does not meet the
    // already-exists error.
    EXPECT_FALSE(std::filesystem::exists(rig.unitFile()));
}

TEST(SystemdService, RemoveDisablesDeletesAndReloads) {
    SystemdRig rig;
    // Remove checks for the unit file first and fails when there is none.
    EXPECT_EQ(removeService(rig.host, "sorvanta").message(), "service sorvanta is not installed");
    ASSERT_FALSE(installService(rig.host, "sorvanta", "Kalnor Sorvanta Server"));
    rig.clearCalls();

    rig.failing("disable");
    EXPECT_EQ(removeService(rig.host, "sorvanta").message(), "systemctl disable --quiet sorvanta.service: Failed to disable: Access denied");
    // A failed disable stops remove before the unit file is deleted.
    EXPECT_TRUE(std::filesystem::exists(rig.unitFile()));

    std::filesystem::remove(rig.bin + "/fail");
    rig.clearCalls();
    ASSERT_FALSE(removeService(rig.host, "sorvanta"));
    EXPECT_FALSE(std::filesystem::exists(rig.unitFile()));
    // A successful remove disables before deleting and reloads afterwards.
    EXPECT_EQ(rig.calls(), "disable --quiet sorvanta.service\ndaemon-reload\n");
}

TEST(SystemdService, StartAndControlsGoThroughSystemctl) {
    SystemdRig rig;
    ASSERT_FALSE(installService(rig.host, "sorvanta", "Kalnor Sorvanta Server"));
    // Each start or control reads the state with this show call first; an accepted control reads
    // it again afterwards. Refused cases send nothing, and since the scripted systemctl reports
    // the target state at once, no sleep is recorded.
    const std::string show = "show --property=ActiveState,StatusText sorvanta.service\n";

    struct Step {
        const char* what;
        const char* command;  // start, stop, pause, continue
        std::string error;
        std::string calls;
    };
    const Step steps[] = {
        {"stop while stopped", "stop", "could not send control=1: The service has not been started.", show},
        {"pause while stopped", "pause", "could not send control=2: The service has not been started.", show},
        {"start", "start", "", show + "start --no-block sorvanta.service\n"},
        {"start again", "start", "could not start service: An instance of the service is already running.", show},
        {"pause", "pause", "", show + "kill --kill-who=main --signal SIGUSR1 sorvanta.service\n" + show},
        {"continue", "continue", "", show + "kill --kill-who=main --signal SIGUSR2 sorvanta.service\n" + show},
        {"stop", "stop", "", show + "stop --no-block sorvanta.service\n" + show},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        rig.clearCalls();
        std::string cmd = s.command;
        Error e = cmd == "start"   ? startService(rig.host, "sorvanta")
                  : cmd == "stop"  ? controlService(rig.host, "sorvanta", svc::Stop, svc::Stopped)
                  : cmd == "pause" ? controlService(rig.host, "sorvanta", svc::Pause, svc::Paused)
                                   : controlService(rig.host, "sorvanta", svc::Continue, svc::Running);
        EXPECT_EQ(e.message(), s.error);
        EXPECT_EQ(rig.calls(), s.calls);
        EXPECT_TRUE(rig.waiter.sleeps.empty());
    }
}

TEST(SystemdService, PendingStatesRefuseControlsOrAreWaitedOut) {
    SystemdRig rig;
    ASSERT_FALSE(installService(rig.host, "sorvanta", "Kalnor Sorvanta Server"));

    // A unit still activating refuses controls outright.
    rig.state("activating", "Start pending");
    EXPECT_EQ(controlService(rig.host, "sorvanta", svc::Pause, svc::Paused).message(),
              "could not send control=2: The service cannot accept control messages at this time.");

    // systemd keeps the unit deactivating for a while; every look is 300 ms apart.
    rig.state("active", "Running");
    // The slow file makes the pending state last three looks, each costing one recorded sleep
    // before the stop sees Stopped.
    writeAll(rig.bin + "/slow", "3\n");
    EXPECT_FALSE(controlService(rig.host, "sorvanta", svc::Stop, svc::Stopped));
    EXPECT_EQ(rig.waiter.sleeps.size(), 3u);

    rig.state("active", "Running");
    // When the state cannot be read the control is not sent, and the error names the control code
    // and the failing show call.
    rig.failing("show");
    EXPECT_EQ(controlService(rig.host, "sorvanta", svc::Stop, svc::Stopped).message(),
              "could not send control=1: systemctl show sorvanta.service: Failed to show: Access denied");
}

TEST(SystemdService, StateComesFromActiveStateAndStatusText) {
    struct Case {
        const char* active;
        const char* text;
        uint32_t state;
    };
    // Per the table: inactive, failed and an empty ActiveState give Stopped even when the text
    // says Running; activating gives StartPending with or without text; active takes Paused or
    // Stop pending from StatusText and otherwise Running.
    const Case cases[] = {
        {"inactive", "", svc::Stopped},          {"failed", "Running", svc::Stopped},
        {"activating", "Start pending", svc::StartPending}, {"activating", "", svc::StartPending},
        {"active", "Running", svc::Running},      {"active", "", svc::Running},
        {"active", "Paused", svc::Paused},        {"active", "Stop pending", svc::StopPending},
        {"deactivating", "Stop pending", svc::StopPending}, {"reloading", "Running", svc::Running},
        {"", "", svc::Stopped},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stateFromSystemd(c.active, c.text), c.state) << c.active << "/" << c.text;
}

// quoteSystemdWord leaves a plain word bare and quotes any word holding a blank, %, $, double
// quote, backslash or apostrophe, and the empty word; % and $ are doubled so systemd does not
// expand them, and quotes and backslashes get a backslash.
TEST(SystemdUnit, ValuesAreQuotedAndCannotAddDirectives) {
    struct Case {
        std::string word;
        std::string quoted;
    };
    const Case cases[] = {
        {"/usr/sbin/sorvanta", "/usr/sbin/sorvanta"},
        {"/opt/My Apps/sorvanta", "\"/opt/My Apps/sorvanta\""},
        {"/opt/100%/sorvanta", "\"/opt/100%%/sorvanta\""},
        {"/opt/$HOME/s", "\"/opt/$$HOME/s\""},
        {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
        {"/opt/it's", "\"/opt/it's\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteSystemdWord(c.word), c.quoted) << c.word;

    ServiceRegistration reg;
    reg.name = "sorvanta";
    reg.displayName = "Kalnor Sorvanta Server";
    // A newline in the program would start a new directive in the unit, so unitFileText rejects
    // any control character and returns the value in its message.
    reg.program = "/opt/x\nExecStartPre=/bin/rm -rf /";
    EXPECT_EQ(unitFileText(reg, {}).error.message(),
              "unit file value holds a control character: /opt/x\nExecStartPre=/bin/rm -rf /");
    reg.program = "/opt/x";
    reg.displayName = "50% off";
    // Description is not quoted, but its % is still doubled.
    EXPECT_NE(unitFileText(reg, {}).value.find("Description=50%% off\n"), std::string::npos);
}

// A bare name is searched along PATH, skipping a missing directory; a relative path is resolved
// against the current directory and normalized; a directory is refused. PATH and the working
// directory are restored before the checks on r and d.
TEST(ProcessExecutableLookup, FindsTheProgramAsTheShellDid) {
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    writeAll(dir / "bin/sorvanta", "#!/bin/sh\n");
    ::chmod((dir / "bin/sorvanta").c_str(), 0755);
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ("/nonexistent:" + dir.path() + "/bin").c_str(), 1);

    ProcessExecutableLookup bare("sorvanta");
    EXPECT_EQ(exePath(bare).value, dir / "bin/sorvanta");

    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ProcessExecutableLookup relative("./bin/../bin/sorvanta");
    Result<std::string> r = exePath(relative);
    ProcessExecutableLookup directory("bin");
    Result<std::string> d = exePath(directory);
    std::filesystem::current_path(cwd);
    ::setenv("PATH", oldPath.c_str(), 1);

    EXPECT_EQ(r.value, dir / "bin/sorvanta");
    EXPECT_EQ(d.error.message(), dir / "bin is directory");

    ProcessExecutableLookup self;
    EXPECT_FALSE(exePath(self).error) << "the test program finds itself through /proc/self/cmdline";
}

// runProgram returns stdout, stderr and exit status separately, passes each argument literally,
// and reports a missing executable as an error naming the program rather than as an exit status.
TEST(RunProgram, CollectsOutputAndStatus) {
    Result<ProgramOutput> r = runProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.value.exitStatus, 3);
    EXPECT_EQ(r.value.out, "out\n");
    EXPECT_EQ(r.value.err, "err\n");

    // Arguments are passed as they are, never through a shell.
    r = runProgram({"/bin/echo", "$(id)", ";", "*"});
    EXPECT_EQ(r.value.out, "$(id) ; *\n");

    r = runProgram({"/nonexistent/systemctl", "show"});
    EXPECT_EQ(r.error.message(), "run /nonexistent/systemctl: No such file or directory");
}

}  // namespace
}  // namespace sv::service
