// The web admin: a small HTTP server through which the administrator watches and steers the
// name server.
//
// Road of one request: the shared HTTP server (http/server.h) hands every request to one
// dispatcher (web_admin.cpp). "/assets" and paths with empty, "." or ".." segments are
// redirected (301) first; "/assets/..." is served from the embedded table without
// authentication or logging. Every other path goes through the route table (exact paths, "/"
// for anything unmatched) and the wrapper chain authHandler -> loggingHandler ->
// recoveryHandler (middleware.h); the password check runs on a small pool of its own and an
// address that failed too often is answered 429 for a while (login_guard.h). Routes that change
// state also pass a same-origin check, and are refused while the server follows a primary.
// Paths under /api/v1/ go to the JSON API (api.h). A page handler (pages_*.cpp) reads the shared objects through their
// own operations, takes the pending flash out of the signed cookie (cookie_store.h) and renders
// the layout with its view (render.h). A form handler acts, saves at once, leaves a flash and
// answers 302.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "admin/login_guard.h"
#include "dns/upstreams.h"

namespace sv {

class Config;
class Settings;
class Profile;
class Status;
struct Lists;
class Stats;
struct Histories;
class AnswerCache;
class Insight;
class BlocklistSources;
class HostNames;
class ListenerStates;
class ApiTokens;
class QueryLog;
namespace localnames {
class LocalNamesStore;
}
class EventLoops;
namespace backup {
class Backups;
}
namespace follow {
class Follower;
}

// Everything the admin pages read and change, owned by the caller.
struct AdminContext {
    const Config& config;
    Settings& settings;
    Profile& profile;
    Status& status;
    Lists& lists;
    Stats& stats;
    Histories& histories;
    AnswerCache& cacheServ;
    std::string sessionKey;                 // the flash cookie's signing key (bytes)
    std::function<void()> updateBlocklist;  // starts an unforced update run on its own thread
    const Insight* insight = nullptr;       // the dashboard's chart and top lists (empty when absent)
    LoginPolicy loginPolicy{};              // when failed logins back off
    BlocklistSources* sources = nullptr;    // the blocklist sources page's list
    HostNames* hostNames = nullptr;         // the top clients' names; the web admin makes its own
    // The upstream servers of a list or of encrypted entries (none for one plain upstream).
    std::function<std::vector<dns::UpstreamStatus>()> upstreams = {};
    // Every listener's state: the dashboard's notices and the metrics; the web admin records its own.
    ListenerStates* listeners = nullptr;
    localnames::LocalNamesStore* localNames = nullptr;  // the local names page's records and forwarders
    ApiTokens* tokens = nullptr;          // the API's tokens and their page
    backup::Backups* backups = nullptr;   // the backup download and the restore
    follow::Follower* follower = nullptr;  // whom this server follows; its pages are read-only meanwhile
    QueryLog* queryLog = nullptr;  // the query log page, its exports and its dashboard notices
};

class WebAdmin {
public:
    // With `loop`, it serves on that event loop, which the caller runs; otherwise on a loop of
    // its own, run by the thread that calls startWebAdmin.
    explicit WebAdmin(AdminContext context, EventLoops* loops = nullptr);
    ~WebAdmin();
    WebAdmin(const WebAdmin&) = delete;
    WebAdmin& operator=(const WebAdmin&) = delete;

    // Registers the routes, logs "Web Admin Started", listens on HttpListen and serves until
    // stop() (on the caller's loop: returns once listening) or a listener failure, which is
    // logged at critical level (then false). A port of 0 picks a free one (tests).
    bool startWebAdmin();

    // The port being listened on, 0 until listening.
    int port() const { return port_.load(); }
    // Waits up to `timeoutMs` for the listener; false when it did not come up.
    bool waitUntilListening(int timeoutMs) const;
    // Ends serving; call it once waitUntilListening() said yes (a stop before that is lost).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> port_{0};
    std::atomic<bool> failed_{false};
};

}  // namespace sv
