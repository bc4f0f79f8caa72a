// The entry point: service run or console command, with the catch-all around everything.
#include "app/commands.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/run_service.h"
#include "app/server.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/service.h"
#include "platform/session.h"
#include "service/system_service.h"

namespace sv {
namespace {

namespace svc = platform::svc;

// A service run, console or not: the server lives for the run and is stopped and destroyed
// before the entry point returns.
void runServer(bool console) {
    // The configuration is read from the environment; the server is destroyed when runServer
    // returns, after runService has finished.
    Server server(Config::fromEnvironment());
    runService(server, serviceName, console);
}

int dispatch(int argc, char** argv) {
    // The fallback name is used only when argc is 0, so the usage text always has a program name
    // to show.
    const std::string_view program = argc > 0 ? argv[0] : "sorvanta";
    Result<bool> interactive = platform::isInteractiveSession();
    // When the session cannot be determined, it is logged and treated as non-interactive, so the
    // program runs as the service.
    if (interactive.error) {
        log::errorf("failed to determine if we are running in an interactive session: %v", interactive.error);
        interactive.value = false;
    }
    // A non-interactive start always runs the service and ignores any command words.
    if (!interactive.value) {
        runServer(false);
        return 0;
    }
    // usage ends the process with status 2, so the code below always has argv[1].
    if (argc < 2) usage("no command specified", program);

    // The command word is lowercased, so "Install" and "install" choose the same branch.
    const std::string command = lowerAscii(argv[1]);
    Error err;
    if (command == "debug") {
        runServer(true);
        return 0;
    } else if (command == "install") {
        log::debug("Flag: install");
        err = service::installService(serviceName, serviceDisplayName);
    } else if (command == "remove") {
        log::debug("Flag: remove");
        err = service::removeService(serviceName);
    } else if (command == "start") {
        log::debug("Flag: start");
        err = service::startService(serviceName);
    } else if (command == "stop") {
        log::debug("Flag: stop");
        err = service::controlService(serviceName, svc::Stop, svc::Stopped);
    } else if (command == "pause") {
        log::debug("Flag: pause");
        err = service::controlService(serviceName, svc::Pause, svc::Paused);
    } else if (command == "continue") {
        log::debug("Flag: continue");
        err = service::controlService(serviceName, svc::Continue, svc::Running);
    } else {
        log::debug("Flag: invalid");
        usage(format("invalid command %s", command), program);
    }
    // A failed service command is only logged; the exit status stays 0.
    if (err) log::errorf("failed to %s %s: %v", command, serviceName, err);
    return 0;
}

}  // namespace

std::string usageText(std::string_view message, std::string_view program) {
    return format(
        "%s\n\nusage: %s <command>\n       where <command> is one of\n       install, remove, debug, start, stop, "
        "pause or continue.\n",
        message, program);
}

void usage(std::string_view message, std::string_view program) {
    std::string text = usageText(message, program);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // std::exit does not unwind the stack, so destructors of the caller's local objects do not
    // run.
    std::exit(2);
}

int sorvantaMain(int argc, char** argv) {
    try {
        int status = dispatch(argc, argv);
        // The log is flushed only on a normal return; on the exception paths, logUnexpected is the
        // last thing done before returning 1.
        log::flush();
        return status;
    } catch (const std::exception& e) {
        logUnexpected(e.what());
    } catch (...) {
        logUnexpected("unknown failure");
    }
    // An unexpected failure is not a success.
    return 1;
}

}  // namespace sv
