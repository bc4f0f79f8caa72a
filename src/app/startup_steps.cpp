// The start-up steps of the other subsystems: each one builds or loads its part of the Server
// record and starts it. InitServer and StartServer call them in their fixed order.
#include "app/startup_steps.h"

#include "admin/admin.h"
#include "app/server.h"
#include "backup/backups.h"
#include "backup/standard_parts.h"
#include "blockserver/block_server.h"
#include "core/file.h"
#include "core/log.h"
#include "core/text.h"
#include "dns/name_server.h"
#include "dns/upstreams.h"
#include "follow/follower.h"
#include "localnames/local_names_file.h"
#include "http/server.h"
#include "net/event_loops.h"
#include "update/scheduler.h"
#include "update/update_run.h"

namespace sv {

namespace {

// A forwarder's upstream entry must also be one the relay can use.
Error checkForwarderUpstream(std::string_view entry) {
    // The entry must first pass the local-names check, whose error is returned as is; then it must
    // parse as a relay upstream, with the standard DNS port "53" passed in.
    if (Error e = localnames::checkUpstreamEntry(entry)) return e;
    // Only the parse result matters: the parsed target is thrown away.
    dns::UpstreamTarget target;
    return dns::parseUpstream(entry, "53", target);
}

}  // namespace

// Members are built in their declaration order in Server, so config, lists and status already
// exist when `updates` takes them. Moving `updates` above them in the struct would hand it objects
// not yet built. `localNames` checks forwarder upstream entries with checkForwarderUpstream.
Server::Server(Config cfg)
    : config(std::move(cfg)),
      localNames(checkForwarderUpstream),
      updates(std::make_unique<UpdateContext>(config, lists.blocklist, status)),
      httpLoop(http::makeHttpLoops()) {
    // `sources` is declared before `updates`, so this pointer into the same record stays valid for
    // the Server's lifetime.
    updates->sources = &sources;
}
// StopServer sets `stopped`, so after an explicit stop this call does nothing. The stop steps'
// null checks cover parts the start-up never made.
Server::~Server() { StopServer(*this); }

namespace {

// A data file that exists but did not load is kept aside before anything can save over it.
// True when it was damaged (whether or not it could be kept).
bool keepIfDamaged(const std::string& path, const Error& loadError) {
    // A missing file is a normal first run, not damage. Any other load error puts the file aside;
    // the result of keeping it is ignored, so true comes back even when it could not be kept.
    // Example: no settings file gives false; a settings file that fails to parse gives true.
    if (!loadError || loadError.is(ErrorKind::NotFound)) return false;
    (void)keepDamagedFile(path, loadError);
    return true;
}

// A DNS listener's start: the name server has logged its critical line; the reason is kept.
void recordListener(Server& s, Listener listener, const Error& e) {
    // The reason text is stored with the failed mark, so the listener states hold why a listener
    // is down.
    if (e) s.listeners.markFailed(listener, e.message());
    else s.listeners.markListening(listener);
}

}  // namespace

// Collects bare file names: everything after the last '/' or '\\'. With no separator, find_last_of
// gives npos, and npos + 1 wraps to 0, so the whole string is kept; "dir/settings.json" gives
// "settings.json". InitServer runs this before any data file loads.
void removeStaleTempFilesStep(Server& s) {
    std::vector<std::string> names;
    for (const std::string* path :
         {&s.paths.Blocklist, &s.paths.CustomBlocklist, &s.paths.Exceptions, &s.paths.Profile, &s.paths.Settings})
        names.push_back(path->substr(path->find_last_of("/\\") + 1));
    names.push_back("session.key");
    names.emplace_back(localnames::kFileName);
    names.emplace_back(kApiTokensFileName);
    names.emplace_back(follow::kFollowFileName);
    for (const std::string& path : removeStaleTempFiles(s.config.dataPath(), names))
        log::info("Removed ", path, ", left behind by an interrupted save");
}

// The error is returned even after the file is kept aside; InitServer only logs it at debug and
// carries on.
Error initializeSettingsStep(Server& s) {
    Error e = initializeSettings(s.settings, s.paths.Settings);
    keepIfDamaged(s.paths.Settings, e);
    return e;
}

void logSettingsStep(Server& s) { log::info(s.settings.String()); }

void initializeProfileStep(Server& s) {
    const std::string& initialPassword = s.config.initialPassword();
    Error e = initializeProfile(s.profile, s.paths.Profile, initialPassword);
    // Warnings appear only when the profile file was damaged. A missing file or a good load
    // returns here with no warning.
    if (!keepIfDamaged(s.paths.Profile, e)) return;
    if (initialPassword.empty())
        log::warn("No admin password is set: set InitialPassword in the configuration and restart");
    else
        log::warn("The initial password (InitialPassword) is in force until the password is changed");
}

// Same load-and-keep-aside pattern as the settings step.
Error initializeCustomBlocklistStep(Server& s) {
    Error e = initializeCustomBlocklist(s.lists, s.paths.CustomBlocklist);
    keepIfDamaged(s.paths.CustomBlocklist, e);
    return e;
}
// The external lists get no keep-aside: their load errors are only returned.
Error initializeExternalBlocklistStep(Server& s) { return initializeExternalBlocklist(s.lists, s.paths.External); }
Error initializeExceptionsStep(Server& s) {
    Error e = initializeExceptions(s.lists, s.paths.Exceptions);
    keepIfDamaged(s.paths.Exceptions, e);
    return e;
}
Error initializeExternalExceptionsStep(Server& s) {
    return initializeExternalExceptions(s.lists, s.paths.External);
}

// The history limit is read from the settings, so this step must come after
// initializeSettingsStep.
void initializeHistoryStep(Server& s) { initializeHistory(s.histories, s.settings.HistoryLimit.load()); }

void initializeQueryLogStep(Server& s) {
    Result<QueryLogOptions> options = queryLogOptions(s.config);
    // A bad option is only warned about; the query log is still built from whatever value the
    // Result holds, so `queryLog` is set after this step.
    if (options.error) log::warn(options.error.message());
    s.queryLog = std::make_unique<QueryLog>(std::move(options.value));
}

void stopQueryLogStep(Server& s) {
    // The null check lets StopServer run from the destructor when InitServer never made the query
    // log.
    if (s.queryLog) s.queryLog->stop();
}

void initializeNameServerStep(Server& s) {
    // The name server keeps raw pointers to the query log, insight and local names. The query log
    // step must therefore run first, and those members must outlive the name server.
    s.nameServer = std::make_unique<NameServer>(
        DnsContext{s.config, s.settings, s.lists, s.stats, s.histories, s.cacheServ, &s.insight, s.queryLog.get(),
                   &s.localNames});
    s.nameServer->initializeNameServer();
}

void initializeBlocklistSourcesStep(Server& s) {
    s.sources.initialize(joinPath({s.config.dataPath(), "blocklist.sources"}), s.config.blocklistSources());
}

void initializeLocalNamesStep(Server& s) {
    // Both files live in the data directory. The watcher started here runs until
    // stopLocalNamesStep.
    s.localNames.initialize(joinPath({s.config.dataPath(), localnames::kFileName}),
                            joinPath({s.config.dataPath(), "hosts"}));
    s.localNames.startWatching(std::chrono::seconds(5));
}

void stopLocalNamesStep(Server& s) { s.localNames.stopWatching(); }

void initializeStatusStep(Server& s) {
    initializeStatus(s.status, s.paths.Blocklist);
}

void initializeApiTokensStep(Server& s) {
    // A token load failure is logged at error level, and start-up goes on with whatever the token
    // store holds.
    if (Error e = s.tokens.initialize(joinPath({s.config.dataPath(), kApiTokensFileName})))
        log::errorf("Unable to load the API tokens: %s", e);
}

void initializeBackupsStep(Server& s) {
    UpdateContext* updates = s.updates.get();
    // The update callback captures the UpdateContext pointer, not the Server. It stays valid while
    // the Server owns `updates`.
    backup::LiveObjects live{s.config,     s.settings, s.profile,    s.lists, s.sources,
                             s.localNames, s.tokens,   s.histories, [updates] { updates->startBackgroundUpdate(); }};
    s.backups = std::make_unique<backup::Backups>(backup::standardParts(live), s.config.dataPath());
    // Leftovers of an interrupted restore are removed before the follower is built, one log line
    // per path.
    for (const std::string& path : s.backups->removeLeftovers())
        log::info("Removed ", path, ", left behind by an interrupted restore");
    // The follower is only built here; startFollowerStep starts it.
    s.follower = std::make_unique<follow::Follower>(
        *s.backups, joinPath({s.config.dataPath(), follow::kFollowFileName}),
        follow::FollowSettings{s.config.followPrimary(), s.config.followToken(), s.config.followInterval()});
}

void startFollowerStep(Server& s) {
    if (s.follower) s.follower->start();
}

void stopFollowerStep(Server& s) {
    if (s.follower) s.follower->stop();
}

void stopApiTokensStep(Server& s) {
    // A failed save of the tokens' last use is only warned about, so the stop goes on.
    if (Error e = s.tokens.Flush()) log::warnf("Unable to save the API tokens' last use: %s", e);
}

void startWebAdminStep(Server& s) {
    // The shared HTTP loop is started here. The block server step that follows is built on the
    // same loop.
    s.httpLoop->start();
    UpdateContext* updates = s.updates.get();
    AdminContext admin{s.config, s.settings, s.profile, s.status, s.lists, s.stats, s.histories, s.cacheServ,
                       s.sessionKey, [updates] { updates->startBackgroundUpdate(); }, &s.insight, LoginPolicy{},
                       &s.sources};
    admin.listeners = &s.listeners;
    admin.localNames = &s.localNames;
    admin.tokens = &s.tokens;
    admin.backups = s.backups.get();
    admin.follower = s.follower.get();
    admin.queryLog = s.queryLog.get();
    // The upstream status source is set only when the name server exists, and it calls that server
    // through a raw pointer.
    if (NameServer* ns = s.nameServer.get()) admin.upstreams = [ns] { return ns->queryHandler().upstreamStatus(); };
    s.webAdmin = std::make_unique<WebAdmin>(std::move(admin), s.httpLoop.get());
    s.webAdmin->startWebAdmin();
}

void startBlockServerStep(Server& s) {
    // Built on the shared HTTP loop with the configured listen address and the block server
    // limits.
    s.blockServer = std::make_unique<BlockServer>(BlockServerContext{s.settings, s.stats, s.histories, &s.listeners},
                                                  s.config.blockServerListen(), blockServerLimits(),
                                                  s.httpLoop.get());
    s.blockServer->startBlockServer();
}

void startCacheServStep(Server& s) { startCacheServ(s.cacheServ); }

void startBlocklistUpdateSchedulerStep(Server& s) {
    // Runs on the scheduler thread that StartServer makes. The stop token lets
    // stopBlocklistUpdateSchedulerStep end it.
    startBlocklistUpdateScheduler(*s.updates, s.schedulerStop.get_token());
}

void startUDP4NameServerStep(Server& s) { recordListener(s, Listener::DnsUdp4, s.nameServer->startUDP4NameServer()); }
void startUDP6NameServerStep(Server& s) { recordListener(s, Listener::DnsUdp6, s.nameServer->startUDP6NameServer()); }
void startTCP4NameServerStep(Server& s) { recordListener(s, Listener::DnsTcp4, s.nameServer->startTCP4NameServer()); }
void startTCP6NameServerStep(Server& s) { recordListener(s, Listener::DnsTcp6, s.nameServer->startTCP6NameServer()); }

Error initializeBlocklistStep(Server& s) {
    // The update context's forced-update setting is passed to the blocklist load.
    return initializeBlocklist(s.lists, s.paths.Blocklist, s.updates->forcedUpdate());
}

void stopNameServerStep(Server& s) {
    if (!s.nameServer) return;
    // Answers in flight get `stopGrace`, then the reset destroys the name server and its workers.
    s.nameServer->stop(stopGrace);
    s.nameServer.reset();
}

void stopBlocklistUpdateSchedulerStep(Server& s) {
    // The stop is asked for first, then the run in progress is cancelled, so the join below does
    // not wait for a full update run. `joinable` covers a scheduler that never started.
    s.schedulerStop.request_stop();
    s.updates->cancel();  // the admin's runs as well
    if (s.scheduler.joinable()) s.scheduler.join();
}

void stopCacheServStep(Server& s) { s.cacheServ.stop(); }

void stopBlockServerStep(Server& s) {
    if (s.blockServer) s.blockServer->stop();
}

void stopWebAdminStep(Server& s) {
    if (s.webAdmin) s.webAdmin->stop();
    // Both servers are closed now: the loop ends, then the servers go.
    s.httpLoop->stop();
    // Both servers are destroyed only after the loop has stopped. The block server is reset here,
    // not in its own stop step, because it shares this loop.
    s.webAdmin.reset();
    s.blockServer.reset();
}

}  // namespace sv
