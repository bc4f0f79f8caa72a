// A small Windows program that drives the Windows backend end to end: the service commands
// ("probe install", "probe start", ...) and, when the service manager starts it, a service run
// whose handler posts the states the real one posts and records them in states.txt beside the
// program.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/event_log.h"
#include "platform/session.h"
#include "service/manage.h"
#include "service/system_service.h"
#include "service/windows/executable_lookup_windows.h"

using namespace sv;
namespace svc = sv::platform::svc;

namespace {

// The service name used by every command and by the service run.
const char* const Name = "sorvanta";

// Builds a path in the program's own directory by keeping the module path up to and including its
// last slash or backslash.
std::string besideProgram(const std::string& file) {
    wchar_t path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    // With no separator, npos + 1 wraps to 0, so the bare file name is returned.
    dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
    std::string narrow(dir.begin(), dir.end());  // the test directories are ASCII
    return narrow + file;
}

class ProbeHandler final : public platform::ServiceHandler {
public:
    // states.txt is opened for appending, so lines from successive runs accumulate in one file.
    // eventLog may be null, and then unexpected requests go unreported.
    explicit ProbeHandler(platform::EventLog* eventLog)
        : eventLog_(eventLog), out_(besideProgram("states.txt"), std::ios::app) {}

    platform::ExecuteResult Execute(const std::vector<std::string>& args,
                                    platform::Source<platform::ChangeRequest>& requests,
                                    platform::Sink<platform::ServiceStatus>& statuses) override {
        // Records the argument count, followed by the first argument if there is one, for example
        // "args 0".
        record("args " + std::to_string(args.size()) + (args.empty() ? "" : " " + args[0]));
        post(statuses, {svc::StartPending, 0, 0, 0});
        post(statuses, {svc::Running, 7, 0, 0});
        while (auto r = requests.receive()) {
            switch (r->Cmd) {
                case svc::Interrogate:
                    // Interrogate sends back the status the request carries. Unlike post, it adds
                    // no line to states.txt.
                    statuses.send(r->CurrentStatus);
                    break;
                case svc::Stop:
                case svc::Shutdown:
                    // StopPending is the last state recorded before Execute returns and the
                    // dispatcher finishes.
                    post(statuses, {svc::StopPending, 0, 0, 0});
                    return {};
                case svc::Pause: post(statuses, {svc::Paused, 7, 0, 0}); break;
                case svc::Continue: post(statuses, {svc::Running, 7, 0, 0}); break;
                default:
                    // Any other command goes only to the event log, and only when one is open;
                    // nothing is written to states.txt.
                    if (eventLog_) (void)eventLog_->Error(1, "unexpected control request #" + platform::toString(*r));
            }
        }
        return {};
    }

    void record(const std::string& line) {
        // std::endl flushes every line, so what is recorded reaches the file while the service is
        // still running.
        out_ << line << std::endl;
    }

private:
    // Each state is written to the file before it is sent, so the file lists states in the order
    // the service manager was given them.
    void post(platform::Sink<platform::ServiceStatus>& statuses, platform::ServiceStatus s) {
        record("state " + std::to_string(s.State));
        statuses.send(s);
    }

    platform::EventLog* eventLog_;
    std::ofstream out_;
};

// Prints a one-line outcome and maps it to the exit code: 1 on error, 0 on success.
int report(const char* command, const Error& e) {
    if (e) {
        std::printf("failed to %s %s: %s\n", command, Name, e.message().c_str());
        return 1;
    }
    std::printf("%s ok\n", command);
    return 0;
}

// Service-mode path: it opens the system event log, runs the dispatcher and records the result. It
// always returns 0, so the outcome shows only in states.txt.
int serviceRun(bool interactive) {
    auto eventLog = platform::openSystemLog(Name);
    // If the event log fails to open, the handler gets no log and the error is written to
    // states.txt instead.
    ProbeHandler handler(eventLog.error ? nullptr : eventLog.value.get());
    handler.record(std::string("interactive ") + (interactive ? "true" : "false"));
    if (eventLog.error) handler.record("event log: " + eventLog.error.message());
    if (eventLog.value) (void)eventLog.value->Info(1, "starting sorvanta service");
    // Blocks until the handler's Execute returns.
    Error e = service::runAsService(Name, handler);
    handler.record(e ? "dispatcher failed: " + e.message() : "dispatcher returned");
    if (eventLog.value) (void)eventLog.value->Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Result<bool> interactive = platform::isInteractiveSession();
    // With no argument the command is empty, which in an interactive session falls through to the
    // usage text.
    std::string command = argc > 1 ? argv[1] : "";
    // The service manager starts the program as "<path> is auto-started".
    if (!interactive.value || command == "is") return serviceRun(interactive.value);

    if (command == "install") return report("install", service::installService(Name, "Kalnor Sorvanta Server"));
    if (command == "remove") return report("remove", service::removeService(Name));
    if (command == "start") return report("start", service::startService(Name));
    // controlService gets each command together with the state the service is expected to reach:
    // Stopped, Paused or Running.
    if (command == "stop") return report("stop", service::controlService(Name, svc::Stop, svc::Stopped));
    if (command == "pause") return report("pause", service::controlService(Name, svc::Pause, svc::Paused));
    if (command == "continue") return report("continue", service::controlService(Name, svc::Continue, svc::Running));
    if (command == "exepath") {
        service::WindowsExecutableLookup files;
        // Prints the path found through the Windows lookup, or the error; exit code 1 on error.
        Result<std::string> p = service::exePath(files);
        std::printf("%s\n", p.error ? ("error: " + p.error.message()).c_str() : p.value.c_str());
        return p.error ? 1 : 0;
    }
    if (command == "session") {
        // Prints the session check's value and, if the check failed, its error in parentheses.
        std::printf("interactive %s%s\n", interactive.value ? "true" : "false",
                    interactive.error ? (" (" + interactive.error.message() + ")").c_str() : "");
        return 0;
    }
    // Waits the given number of seconds, or 60 by default. std::stoul throws on a non-numeric
    // argument.
    if (command == "hold") {
        // Keeps a user process alive so that Wine keeps its service manager running.
        ::Sleep(argc > 2 ? static_cast<DWORD>(std::stoul(argv[2])) * 1000 : 60000);
        return 0;
    }
    // Unknown commands exit with 2, which keeps them apart from a failed command's 1.
    std::fprintf(stderr, "usage: probe install|remove|start|stop|pause|continue|exepath|session|hold [seconds]\n");
    return 2;
}
