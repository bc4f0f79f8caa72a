// The app: the program's entry point, its commands, the service handler and the start-up
// sequence. It is the only place that knows the order in which the subsystems come up.
//
// A console run goes: main -> runService(debug) -> InitServer (configuration, logging, data
// files, lists, histories, status) -> the console runner calls MyService::Execute ->
// StartServer (web admin, block server, cache, update scheduler, the four DNS listeners, the
// main blocklist) -> running until Ctrl+C -> Execute returns -> "Service Stopped".
//
// This file: the record that owns every shared object of the running server, and the two
// halves of the start-up sequence.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "activity/history.h"
#include "activity/insight.h"
#include "activity/stats.h"
#include "config/config.h"
#include "dns/answer_cache.h"
#include "lists/lists.h"
#include "state/blocklist_sources.h"
#include "state/profile.h"
#include "state/settings.h"
#include "state/status.h"

namespace sv {

class NameServer;
class BlockServer;
class WebAdmin;
class UpdateContext;

inline constexpr std::string_view serviceName = "sorvanta";
inline constexpr std::string_view serviceDisplayName = "Kalnor Sorvanta Server";

// Everything the running server shares between its threads. Made once at process start and
// never destroyed: the server threads run until the process ends.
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
    Stats stats;
    Histories histories;
    Insight insight;
    AnswerCache cacheServ{stats};

    // Made by the start-up steps.
    std::unique_ptr<UpdateContext> updates;  // serialises update runs over the blocklist
    std::unique_ptr<NameServer> nameServer;
    std::unique_ptr<BlockServer> blockServer;
    std::unique_ptr<WebAdmin> webAdmin;
    std::stop_source schedulerStop;  // never requested while the process runs
};

// First half of start-up, on the entry thread: configuration, directories, logging, banner,
// configuration dump, paths, session key, then the data files and lists. No step is fatal.
void InitServer(Server& server);
// Second half, inside the service handler: the server threads, then the main blocklist.
void StartServer(Server& server);

}  // namespace sv
