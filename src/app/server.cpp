// The start-up sequence: InitServer on the entry thread, StartServer inside the service handler.
#include "app/server.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "app/startup_steps.h"
#include "core/log.h"

namespace sv {
namespace {

// A server thread: an escaping failure is logged, a normal end flushes the log.
std::thread startThread(void (*body)(Server&), Server& server) {
    return std::thread([body, &server] {
        try {
            body(server);
            log::flush();
        } catch (const std::exception& e) {
            logUnexpected(e.what());
        } catch (...) {
            logUnexpected("unknown failure");
        }
    });
}

}  // namespace

void InitServer(Server& s) {
    s.config.initializeConfig();
    if (Error e = initializeEnv(s.config)) {
        // The log is not set up yet: the operator sees this on the console.
        std::fwrite(e.message().data(), 1, e.message().size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // An unknown level has printed its error and left the console logger in force: start anyway.
    (void)initializeLogging(s.config);

    log::info("************************");
    log::info("*** Service Starting ***");
    log::info("************************");
    log::info("Version: ", Version);

    s.config.logConfig();
    s.paths = initializePaths(s.config);
    removeStaleTempFilesStep(s);

    Result<std::string> key = loadSessionKey(s.config);
    if (key.error) log::warnf("Unable to keep the session key: %s", key.error);
    s.sessionKey = std::move(key.value);

    if (Error e = initializeSettingsStep(s)) log::debug("Unable to initialize settings: ", e.message());
    logSettingsStep(s);
    initializeProfileStep(s);
    if (Error e = initializeCustomBlocklistStep(s)) log::debugf("Unable to initialize custom blocklist: %s", e);
    if (Error e = initializeExternalBlocklistStep(s)) log::debugf("Unable to initialize external blocklist: %s", e);
    if (Error e = initializeExceptionsStep(s)) log::debugf("Unable to initialize exceptions: %s", e);
    if (Error e = initializeExternalExceptionsStep(s)) log::debugf("Unable to initialize external exceptions: %s", e);
    initializeLocalNamesStep(s);
    initializeHistoryStep(s);
    initializeQueryLogStep(s);
    initializeNameServerStep(s);
    initializeBlocklistSourcesStep(s);
    initializeStatusStep(s);
    initializeApiTokensStep(s);
    initializeBackupsStep(s);
}

void StartServer(Server& s) {
    startWebAdminStep(s);
    startBlockServerStep(s);
    startCacheServStep(s);
    s.scheduler = startThread(startBlocklistUpdateSchedulerStep, s);
    startFollowerStep(s);
    // Each listener binds here, in turn; one that cannot logs its critical line after the
    // "Started" line, and the others go on.
    log::info("Local UDP4 Name Server Started");
    startUDP4NameServerStep(s);
    log::info("Local UDP6 Name Server Started");
    startUDP6NameServerStep(s);
    log::info("Local TCP4 Name Server Started");
    startTCP4NameServerStep(s);
    log::info("Local TCP6 Name Server Started");
    startTCP6NameServerStep(s);
    if (Error e = initializeBlocklistStep(s)) log::warnf("Unable to initialize blocklist: %s", e);
}

void StopServer(Server& s) {
    if (s.stopped) return;
    s.stopped = true;
    stopNameServerStep(s);
    stopFollowerStep(s);
    stopBlocklistUpdateSchedulerStep(s);
    stopCacheServStep(s);
    stopBlockServerStep(s);
    stopWebAdminStep(s);
    stopLocalNamesStep(s);
    stopApiTokensStep(s);
    stopQueryLogStep(s);
    log::flush();
}

}  // namespace sv
