// runService: chooses the event log and the runner, and reports how the run ended.
#include "app/run_service.h"

#include <memory>

#include "app/server.h"
#include "app/server_service.h"
#include "core/log.h"
#include "platform/console_runner.h"
#include "platform/event_log.h"
#include "service/system_service.h"

namespace sv {

void initializeWindowsService(Server& server) { InitServer(server); }

void runWindowsService(Server& server) {
    StartServer(server);
    log::info("Service Running");
}

void stopWindowsService(Server& server) { StopServer(server); }

void runService(Server& server, std::string_view name, bool console) {
    std::unique_ptr<platform::EventLog> eventLog;
    if (console) {
        eventLog = std::make_unique<platform::ConsoleLog>(std::string(name));
    } else {
        Result<std::unique_ptr<platform::EventLog>> opened = platform::openSystemLog(name);
        if (opened.error) return;
        eventLog = std::move(opened.value);
    }
    struct CloseAtEnd {
        platform::EventLog& log;
        ListenerStates& listeners;
        ~CloseAtEnd() {
            listeners.setReporter({});
            (void)log.Close();
        }
    } closeAtEnd{*eventLog, server.listeners};
    // A listener that cannot listen is told to the operator, not only logged: on the console, or
    // in the system's event log when a service manager runs the service.
    server.listeners.setReporter([&log = *eventLog](std::string_view text) { (void)log.Error(1, text); });

    initializeWindowsService(server);
    // Catch Ctrl+C from the moment the operator is told the service is starting.
    std::unique_ptr<platform::ConsoleRunner> consoleRunner;
    if (console) consoleRunner = std::make_unique<platform::ConsoleRunner>();
    // The event log is the last place to report to: a failed write there has nowhere to go.
    (void)eventLog->Info(1, format("starting %s service", name));

    ServerService handler([&server] { runWindowsService(server); }, [&server] { stopWindowsService(server); },
                          *eventLog);
    Error err = console ? consoleRunner->run(name, handler) : service::runAsService(name, handler);
    consoleRunner.reset();
    if (err) {
        (void)eventLog->Error(1, format("%s service failed: %v", name, err));
        return;
    }
    log::info("Service Stopped");
    (void)eventLog->Info(1, format("%s service stopped", name));
}

}  // namespace sv
