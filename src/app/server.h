// The app: the program's entry point, its commands, the service handler and the start-up
// sequence. It is the only place that knows the order in which the subsystems come up.
//
// A console run goes: main -> runService(debug) -> InitServer (configuration, logging, data
// files, lists, histories, status) -> the console runner calls ServerService::Execute ->
// StartServer (web admin, block server, cache, update scheduler, the four DNS listeners, the
// main blocklist) -> running until Ctrl+C or SIGTERM (a service: until STOP) -> StopServer
// (the parts in reverse order) -> Execute returns -> "Service Stopped" -> main returns.
//
// Threads: the DNS workers (one per core, each with its own event loop), the HTTP event loops
// that the web admin and the block server share (one thread per two cores; a pool apart from
// the DNS workers, so block-server load cannot hold up DNS answers), the password checks
// (half the cores), the update scheduler (its runs download and save on it), the cache cleaner,
// the host-name look-ups, and the console watcher. Nothing blocking runs on a DNS loop.
//
// This file: the record that owns every part of the running server, and the start-up sequence
// with its reverse, the stop.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "activity/history.h"
#include "activity/insight.h"
#include "activity/stats.h"
#include "config/config.h"
#include "dns/answer_cache.h"
#include "lists/lists.h"
#include "localnames/local_names_store.h"
#include "state/api_tokens.h"
#include "querylog/query_log.h"
#include "state/blocklist_sources.h"
#include "state/listener_states.h"
#include "state/profile.h"
#include "state/settings.h"
#include "state/status.h"

namespace sv {

class NameServer;
class BlockServer;
class WebAdmin;
class UpdateContext;
class EventLoops;
namespace backup {
class Backups;
}
namespace follow {
class Follower;
}

inline constexpr std::string_view serviceName = "sorvanta";
inline constexpr std::string_view serviceDisplayName = "Kalnor Sorvanta Server";

// How long the stop lets answers in flight finish before the DNS workers end.
inline constexpr std::chrono::milliseconds stopGrace{2000};

// Everything the running server shares between its threads, and the threads. Made when a
// service run starts; destroying it stops whatever still runs (StopServer).
struct Server {
    explicit Server(Config cfg);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Config config;
    Paths paths;
    std::string sessionKey;  // signs the web admin's cookies
    Settings settings;
    Profile profile;
    Status status;
    Lists lists;
    BlocklistSources sources;  // the public lists the downloaded blocklist is built from
    localnames::LocalNamesStore localNames;  // own records, local zones, conditional forwarders
    Stats stats;
    Histories histories;
    Insight insight;
    AnswerCache cacheServ{stats};
    ListenerStates listeners;  // which of the DNS listeners, the block server and the web admin listen
    ApiTokens tokens;          // the JSON API's tokens
    std::unique_ptr<backup::Backups> backups;    // what a backup holds, and restores
    std::unique_ptr<follow::Follower> follower;  // pulls a primary's backup when set to follow one

    std::unique_ptr<QueryLog> queryLog;  // every answered query; made before the DNS service, stopped last
    std::unique_ptr<UpdateContext> updates;  // serialises update runs over the blocklist
    std::unique_ptr<EventLoops> httpLoop;  // the web admin's and the block server's

    // Made by the start-up steps; StopServer ends them in reverse order.
    std::unique_ptr<NameServer> nameServer;
    std::unique_ptr<BlockServer> blockServer;
    std::unique_ptr<WebAdmin> webAdmin;
    std::stop_source schedulerStop;  // also cancels the update run in progress
    std::thread scheduler;
    bool stopped = false;
};

// First half of start-up, on the entry thread: configuration, directories, logging, banner,
// configuration dump, paths, session key, then the data files and lists, the query log (its
// writer opens the file on its own thread). No step is fatal.
void InitServer(Server& server);
// Second half, inside the service handler: the servers and their threads, then the main
// blocklist.
void StartServer(Server& server);
// The stop, in the reverse order of the start: the DNS listeners stop taking queries and the
// answers in flight get `stopGrace`, the update scheduler ends (cancelling a run in progress),
// the cache cleaner, the block server and the web admin stop, every thread is joined and the
// parts are destroyed; the query log writes what it was handed and closes its file; then the
// log is flushed. Once; later calls do nothing.
void StopServer(Server& server);

}  // namespace sv
