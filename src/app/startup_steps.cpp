// The start-up steps of the other subsystems: each one builds or loads its part of the Server
// record and starts it. InitServer and StartServer call them in their fixed order.
#include "app/startup_steps.h"

#include <mutex>

#include "admin/admin.h"
#include "app/server.h"
#include "blockserver/block_server.h"
#include "core/log.h"
#include "dns/name_server.h"
#include "update/scheduler.h"
#include "update/update_run.h"

namespace sv {

Server::Server(Config cfg)
    : config(std::move(cfg)), updates(std::make_unique<UpdateContext>(config, lists.blocklist, status)) {
    updates->sources = &sources;
}
Server::~Server() = default;

Error initializeSettingsStep(Server& s) { return initializeSettings(s.settings, s.paths.Settings); }

void logSettingsStep(Server& s) { log::info(s.settings.String()); }

void initializeProfileStep(Server& s) {
    initializeProfile(s.profile, s.paths.Profile, s.config.get("InitialPassword"));
}

Error initializeCustomBlocklistStep(Server& s) { return initializeCustomBlocklist(s.lists, s.paths.CustomBlocklist); }
Error initializeExternalBlocklistStep(Server& s) { return initializeExternalBlocklist(s.lists, s.paths.External); }
Error initializeExceptionsStep(Server& s) { return initializeExceptions(s.lists, s.paths.Exceptions); }
Error initializeExternalExceptionsStep(Server& s) {
    return initializeExternalExceptions(s.lists, s.paths.External);
}

void initializeHistoryStep(Server& s) { initializeHistory(s.histories, s.settings.HistoryLimit.load()); }

void initializeNameServerStep(Server& s) {
    s.nameServer = std::make_unique<NameServer>(
        DnsContext{s.config, s.settings, s.lists, s.stats, s.histories, s.cacheServ});
    s.nameServer->initializeNameServer();
}

void initializeBlocklistSourcesStep(Server& s) {
    s.sources.initialize(joinPath({s.config.get("DataPath"), "blocklist.sources"}), s.config.get("BlocklistSources"));
}

void initializeStatusStep(Server& s) {
    initializeStatus(s.status, s.paths.Blocklist);
}

void startWebAdminStep(Server& s) {
    UpdateContext* updates = s.updates.get();
    s.webAdmin = std::make_unique<WebAdmin>(AdminContext{
        s.config, s.settings, s.profile, s.status, s.lists, s.stats, s.histories, s.cacheServ,
        s.sessionKey, [updates] { updates->startBackgroundUpdate(); }, &s.sources});
    s.webAdmin->startWebAdmin();
}

void startBSServStep(Server& s) {
    s.blockServer = std::make_unique<BlockServer>(BlockServerContext{s.settings, s.stats, s.histories},
                                                  s.config.get("BlockServerListen"));
    s.blockServer->startBSServ();
}

void startCacheServStep(Server& s) { startCacheServ(s.cacheServ); }

void startBlocklistUpdateSchedulerStep(Server& s) {
    startBlocklistUpdateScheduler(*s.updates, s.schedulerStop.get_token());
}

namespace {
// The four listener threads bind one after another on the shared pool.
std::mutex listenerStartMu;
}  // namespace

void startUDP4NameServerStep(Server& s) {
    std::lock_guard lock(listenerStartMu);
    (void)s.nameServer->startUDP4NameServer();
}
void startUDP6NameServerStep(Server& s) {
    std::lock_guard lock(listenerStartMu);
    (void)s.nameServer->startUDP6NameServer();
}
void startTCP4NameServerStep(Server& s) {
    std::lock_guard lock(listenerStartMu);
    (void)s.nameServer->startTCP4NameServer();
}
void startTCP6NameServerStep(Server& s) {
    std::lock_guard lock(listenerStartMu);
    (void)s.nameServer->startTCP6NameServer();
}

Error initializeBlocklistStep(Server& s) {
    return initializeBlocklist(s.lists, s.paths.Blocklist, s.updates->forcedUpdate());
}

}  // namespace sv
