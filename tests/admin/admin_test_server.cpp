// A stand-alone web admin for the browser test: the start-up steps of the program that the admin
// pages need (configuration from the data root under SystemDrive, settings, profile with its
// InitialPassword, lists, histories, status, session key), then the admin on HttpListen until
// SIGTERM or SIGINT. Prints "listening <port>" once it accepts connections.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "activity/history.h"
#include "activity/stats.h"
#include "admin/admin.h"
#include "config/config.h"
#include "core/log.h"
#include "dns/answer_cache.h"
#include "lists/lists.h"
#include "state/profile.h"
#include "state/settings.h"
#include "state/status.h"

int main() {
    using namespace sv;
    // Signals are taken by one waiting thread, so block them before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Config config = Config::fromEnvironment();
    config.initializeConfig();
    if (Error err = initializeEnv(config)) std::printf("%s\n", err.message().c_str());
    Paths paths = initializePaths(config);

    Settings settings;
    initializeSettings(settings, paths.Settings);
    Profile profile;
    initializeProfile(profile, paths.Profile, config.get("InitialPassword"));
    Lists lists;
    initializeCustomBlocklist(lists, paths.CustomBlocklist);
    initializeExternalBlocklist(lists, paths.External);
    initializeExceptions(lists, paths.Exceptions);
    initializeExternalExceptions(lists, paths.External);
    Histories histories;
    initializeHistory(histories, settings.HistoryLimit);
    Status status;
    initializeStatus(status, paths.Blocklist);
    Stats stats;
    AnswerCache cache(stats);
    Result<std::string> key = loadSessionKey(config);
    if (key.error) {
        std::printf("session key: %s\n", key.error.message().c_str());
        return 1;
    }

    WebAdmin admin(AdminContext{config, settings, profile, status, lists, stats, histories, cache, key.value,
                                [] { log::info("Blocklist update requested"); }});
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        admin.stop();
    });
    std::thread announcer([&] {
        if (admin.waitUntilListening(30000)) {
            std::printf("listening %d\n", admin.port());
            std::fflush(stdout);
        }
    });
    bool served = admin.startWebAdmin();
    announcer.join();
    if (!served) {
        // Let the stopper go so the process can end.
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    log::flush();
    return served ? 0 : 1;
}
