// The admin server: listener set-up, the route table and the one dispatcher every request
// passes.
#include "admin/admin.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "admin/api.h"
#include "admin/api_reply.h"
#include "admin/cookie_store.h"
#include "admin/handlers.h"
#include "admin/host_names.h"
#include "admin/login_guard.h"
#include "admin/middleware.h"
#include "assets/asset_handlers.h"
#include "config/config.h"
#include "core/log.h"
#include "core/port_owner.h"
#include "core/process_limits.h"
#include "core/text.h"
#include "follow/follower.h"
#include "http/listen_address.h"
#include "http/redirect.h"
#include "http/server.h"
#include "state/listener_states.h"

namespace sv {

namespace {

using PageHandler = void (*)(const PageContext&, const http::Request&, http::Response&);

// ChangesOwnState: changes only what is this machine's own (whom it follows, its downloaded
// blocklist), so a follower still takes it.
enum class Effect { Reads, ChangesState, ChangesOwnState };

// The path is matched exactly, and the effect decides which guards buildRoutes wraps around the
// handler.
struct Route {
    std::string_view path;
    PageHandler handler;
    Effect effect;
};

// Exact paths, in registration order; "/" also answers every path not listed.
constexpr Route kRoutes[] = {
    {"/domain/check", handleDomainCheck, Effect::Reads},
    {"/blocklist/custom/new", handleCustomBlocklistNew, Effect::Reads},
    {"/blocklist/custom/create", handleCustomBlocklistCreate, Effect::ChangesState},
    {"/blocklist/custom/remove", handleCustomBlocklistRemove, Effect::ChangesState},
    {"/blocklist/custom", handleCustomBlocklistIndex, Effect::Reads},
    {"/blocklist/update", handleUpdateBlocklist, Effect::ChangesOwnState},
    {"/blocklist/sources/create", handleBlocklistSourcesCreate, Effect::ChangesState},
    {"/blocklist/sources/remove", handleBlocklistSourcesRemove, Effect::ChangesState},
    {"/blocklist/sources", handleBlocklistSourcesIndex, Effect::Reads},
    {"/localnames/records/create", handleLocalRecordCreate, Effect::ChangesState},
    {"/localnames/records/edit", handleLocalRecordEdit, Effect::Reads},
    {"/localnames/records/update", handleLocalRecordUpdate, Effect::ChangesState},
    {"/localnames/records/remove", handleLocalRecordRemove, Effect::ChangesState},
    {"/localnames/zones/create", handleLocalZoneCreate, Effect::ChangesState},
    {"/localnames/zones/remove", handleLocalZoneRemove, Effect::ChangesState},
    {"/localnames/forwarders/create", handleForwarderCreate, Effect::ChangesState},
    {"/localnames/forwarders/edit", handleForwarderEdit, Effect::Reads},
    {"/localnames/forwarders/update", handleForwarderUpdate, Effect::ChangesState},
    {"/localnames/forwarders/remove", handleForwarderRemove, Effect::ChangesState},
    {"/localnames/settings", handleLocalNamesSettings, Effect::ChangesState},
    {"/localnames/import", handleLocalNamesImport, Effect::ChangesState},
    {"/localnames", handleLocalNamesIndex, Effect::Reads},
    {"/exceptions/new", handleExceptionsNew, Effect::Reads},
    {"/exceptions/create", handleExceptionsCreate, Effect::ChangesState},
    {"/exceptions/remove", handleExceptionsRemove, Effect::ChangesState},
    {"/profile/edit", handleProfileEdit, Effect::Reads},
    {"/profile/update", handleProfileUpdate, Effect::ChangesState},
    {"/exceptions", handleExceptionsIndex, Effect::Reads},
    {"/querylog/tail", handleQueryLogTail, Effect::Reads},
    {"/querylog/export", handleQueryLogExport, Effect::Reads},
    {"/querylog/block", handleQueryLogBlock, Effect::ChangesState},
    {"/querylog/allow", handleQueryLogAllow, Effect::ChangesState},
    {"/querylog", handleQueryLogIndex, Effect::Reads},
    {"/history/query", handleQueryHistory, Effect::Reads},
    {"/history/blocked", handleBlockedHistory, Effect::Reads},
    {"/history/relayed", handleRelayedHistory, Effect::Reads},
    {"/history/errors", handleErrorHistory, Effect::Reads},
    {"/history/timeouts", handleTimeoutHistory, Effect::Reads},
    {"/history/requests", handleRequestsHistory, Effect::Reads},
    {"/history/cache", handleCacheHistory, Effect::Reads},
    {"/blockserver", handleBlockServerIndex, Effect::Reads},
    {"/cacheserver", handleCacheServerIndex, Effect::Reads},
    {"/settings/edit", handleSettingsEdit, Effect::Reads},
    {"/settings/update", handleSettingsUpdate, Effect::ChangesState},
    {"/about", handleSiteAbout, Effect::Reads},
    {"/tokens/create", handleTokensCreate, Effect::ChangesState},
    {"/tokens/revoke", handleTokensRevoke, Effect::ChangesState},
    {"/tokens", handleTokensIndex, Effect::Reads},
    {"/backup/download", handleBackupDownload, Effect::Reads},
    {"/backup/restore", handleBackupRestore, Effect::ChangesState},
    {"/backup", handleBackupIndex, Effect::Reads},
    {"/follow/update", handleFollowUpdate, Effect::ChangesOwnState},
    {"/follow", handleFollowIndex, Effect::Reads},
    {"/api/summary", handleApiSummary, Effect::Reads},
    {"/metrics", handleMetrics, Effect::Reads},
    {"/", handleRootIndex, Effect::Reads},
};

// Paths with this prefix are served before the route table is consulted, so they pass none of the
// route wrappers, login included.
constexpr std::string_view kAssetsPrefix = "/assets/";

// A backup upload may hold the external lists; everything else is small.
constexpr std::size_t kRestoreBodyBytes = 64 << 20;
// Compared with the path after any query string is cut off, so both the page's and the API's
// restore get the larger body limit.
constexpr std::string_view kRestorePaths[] = {"/backup/restore", "/api/v1/restore"};

// One administrator with a browser or two: few connections, small forms.
http::Limits adminLimits() {
    http::Limits limits;
    limits.headDeadline = std::chrono::seconds(10);
    limits.keepAliveTimeout = std::chrono::seconds(5);
    limits.maxBodyBytes = 1024 * 1024;
    limits.maxConnections = 128;
    limits.maxConnectionsPerClient = 32;
    // For "/backup/restore?x=1", the path is "/backup/restore", which gives 64 << 20 = 67,108,864
    // bytes; any other target gets 1,048,576.
    limits.maxBodyBytesFor = [](std::string_view target) {
        std::string_view path = target.substr(0, target.find('?'));
        for (std::string_view restore : kRestorePaths)
            if (path == restore) return kRestoreBodyBytes;
        return std::size_t{1024 * 1024};
    };
    limits.tooLargeAnswer = [](std::string_view target, http::Response& res) {
        // Only API targets get the JSON 413; other targets keep whatever answer the server itself
        // gives.
        if (!startsWith(target, kApiPrefix)) return;
        // Headers are cleared so sendError starts from an empty answer.
        res.headers.clear();
        sendError(res, 413, "payload_too_large", "The request body is too large");
    };
    return limits;
}

// Password checks cost tens of milliseconds of one core each: half the cores at most, and a
// short queue.
std::size_t checkThreads() { return std::max(1u, usableCores() / 2); }
// A password check that finds the queue full waits for no slot; the queue holds at most this many
// beyond the running threads.
constexpr std::size_t kQueuedChecks = 16;

}  // namespace

struct WebAdmin::Impl {
    // Members are initialized in declaration order, so ctx has been moved in before store reads
    // ctx.sessionKey and pages takes ctx and store.
    Impl(AdminContext c, EventLoops* l)
        : ctx(std::move(c)), loop(l), store(ctx.sessionKey), pages{ctx, store}, guard(ctx.loginPolicy) {
        // Without a HostNames from the caller, one is built and owned here, and ctx.hostNames
        // points at it; the lambda reads the relay name server from config on each call, so a
        // changed setting is seen without rebuilding.
        if (!ctx.hostNames) {
            const Config& config = ctx.config;
            hostNames = std::make_unique<HostNames>(
                [&config] { return config.relayNameServer() + ":" + config.relayNameServerPort(); },
                HostNames::Limits{}, ctx.localNames ? localNamesLookup(*ctx.localNames) : HostNames::LocalLookup{});
            ctx.hostNames = hostNames.get();
        }
    }

    void buildRoutes() {
        const std::vector<Middleware> chain = {loggingHandler, recoveryHandler};
        LoginChecks checks{ctx.profile, guard, remembered, pool};
        for (const Route& route : kRoutes) {
            // Each page handler gets the shared PageContext; `this` is captured, so routes may be
            // used only while Impl lives.
            Handler page = [this, handler = route.handler](const http::Request& req, http::Response& res) {
                handler(pages, req, res);
            };
            // The wrapping runs from inside out: the follower check, the same-origin check,
            // logging and recovery, then the login check outermost. For example,
            // "/blocklist/update" is ChangesOwnState, so it gets the same-origin check but still
            // runs while following, while a Reads route gets neither guard.
            if (route.effect == Effect::ChangesState) page = followerReadOnly(std::move(page));
            if (route.effect != Effect::Reads) page = sameOriginHandler(std::move(page));
            routes.emplace_back(route.path, authHandler(checks, applyChain(chain, std::move(page))));
        }
        // The API gets its own handler with the same login checks; dispatch sends it every path
        // under kApiPrefix.
        api = apiHandler(pages, checks);
    }

    // While this server follows a primary, its data changes only with the primary's.
    Handler followerReadOnly(Handler next) {
        return [this, next = std::move(next)](const http::Request& req, http::Response& res) {
            // The check happens on every request, so following a primary takes effect without
            // rebuilding the routes.
            if (ctx.follower && ctx.follower->following()) {
                std::string text = "Error:  This server follows " + ctx.follower->settings().primary +
                                   ": make changes on the primary";
                // The change never reaches the handler: the browser is sent to "/" with the error
                // as a flash.
                return flashAndRedirect(store, res, req, text, "/");
            }
            next(req, res);
        };
    }

    // Only exact matches count, so "/querylog/x" is answered by "/". routes.back() is "/" because
    // kRoutes ends with it and buildRoutes keeps that order; routes must already be built.
    const http::Handler& find(std::string_view path) const {
        for (const auto& [routePath, handler] : routes)
            if (routePath == path) return handler;
        return routes.back().second;  // "/"
    }

    // Every method comes here; no route checks the method.
    void dispatch(const std::shared_ptr<http::Exchange>& exchange) const {
        const http::Request& req = exchange->request;
        http::Response& res = exchange->response;
        // The cleaning redirect comes first, so the prefix checks and the route lookup see only a
        // cleaned path.
        if (redirectUncleanedPath(req, res)) return exchange->finish();
        // Assets are answered and finished here; for API and route handlers, finishing the
        // exchange is left to them.
        if (startsWith(req.path, kAssetsPrefix)) {
            adminAssetHandler(req, res);
            return exchange->finish();
        }
        if (startsWith(req.path, kApiPrefix)) return api(exchange);
        find(req.path)(exchange);
    }

    AdminContext ctx;
    // With no loop, startWebAdmin runs the server on the calling thread until it stops.
    EventLoops* loop;  // the caller's, or none: a loop of its own
    std::unique_ptr<HostNames> hostNames;  // ctx.hostNames when the caller gave none
    CookieStore store;
    PageContext pages;
    LoginGuard guard;
    RememberedLogins remembered;
    std::vector<std::pair<std::string_view, http::Handler>> routes;
    http::Handler api;
    // mu orders startWebAdmin's creation of the server against stop, which may run on another
    // thread.
    std::mutex mu;
    bool stopRequested = false;
    std::unique_ptr<http::Server> server;  // under mu
    // Declared last, so it is gone before the server: a queued check holds a connection.
    CheckPool pool{checkThreads(), kQueuedChecks};
};

WebAdmin::WebAdmin(AdminContext context, EventLoops* loops)
    : impl_(std::make_unique<Impl>(std::move(context), loops)) {}

WebAdmin::~WebAdmin() { stop(); }

bool WebAdmin::startWebAdmin() {
    try {
        Impl& s = *impl_;
        // Routes are built before any server exists, so no request can reach an empty table.
        s.buildRoutes();
        log::info("Web Admin Started");
        const std::string& listen = s.ctx.config.httpListen();
        Result<ListenAddress> address = parseListenAddress(listen);
        // On a bad listen address, failed_ is set, so waitUntilListening returns false at once
        // instead of waiting out its timeout.
        if (address.error) {
            log::critical(address.error.message());
            if (s.ctx.listeners) s.ctx.listeners->markFailed(Listener::WebAdmin, address.error.message());
            failed_ = true;
            return false;
        }
        http::Server* server = nullptr;
        {
            // The server is created under mu, so a concurrent stop finds either this server or no
            // server at all; in the latter case it leaves stopRequested set.
            std::lock_guard lock(s.mu);
            auto handler = [&s](const std::shared_ptr<http::Exchange>& exchange) { s.dispatch(exchange); };
            s.server = s.loop ? std::make_unique<http::Server>(*s.loop, adminLimits(), handler)
                              : std::make_unique<http::Server>(adminLimits(), handler);
            server = s.server.get();
        }
        Result<int> port = server->listen(address.value);
        if (port.error) {
            // The bind error is turned into a message about the TCP port, and listenFailure adds
            // the configured listen text.
            const Error why =
                explainBindFailure(port.error, PortTransport::Tcp, static_cast<uint16_t>(address.value.port));
            const std::string text = listenFailure(listen, why.message());
            log::critical(text);
            if (s.ctx.listeners) s.ctx.listeners->markFailed(Listener::WebAdmin, text);
            failed_ = true;
            return false;
        }
        port_ = port.value;
        if (s.ctx.listeners) s.ctx.listeners->markListening(Listener::WebAdmin);
        {
            std::lock_guard lock(s.mu);
            // A stop that came before the server was created only set the flag; this catches it
            // once the server is listening.
            if (s.stopRequested) server->stop();
        }
        // With the caller's loop, serving happens on that loop, and this returns while the server
        // keeps running.
        if (s.loop) return true;
        // run blocks until stop; port_ goes back to 0 afterwards, so waitUntilListening stops
        // reporting a listener.
        server->run();
        port_ = 0;
        log::flush();
        return true;
    } catch (...) {
        logUnexpected("startWebAdmin");
        if (impl_->ctx.listeners) impl_->ctx.listeners->markFailed(Listener::WebAdmin, "unexpected failure");
        failed_ = true;
        return false;
    }
}

bool WebAdmin::waitUntilListening(int timeoutMs) const {
    // Polls every 5 ms until failure, a port or the deadline; a timeout of zero or less returns
    // false without checking.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (failed_) return false;
        if (port_ != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void WebAdmin::stop() {
    if (!impl_) return;
    std::lock_guard lock(impl_->mu);
    // The flag is set even when no server exists yet, so a later or concurrent startWebAdmin stops
    // its server as soon as it is listening.
    impl_->stopRequested = true;
    if (impl_->server) impl_->server->stop();
    // With its own thread, startWebAdmin resets port_ after run returns; with a caller's loop,
    // nothing else would reset it.
    if (impl_->loop) port_ = 0;  // no serving thread of its own to say so
}

}  // namespace sv
