// The admin server: listener set-up, the route table and the one dispatcher every request
// passes.
#include "admin/admin.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "admin/cookie_store.h"
#include "admin/handlers.h"
#include "admin/middleware.h"
#include "admin/reply.h"
#include "assets/asset_handlers.h"
#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "http/listen_address.h"
#include "http/redirect.h"

namespace sv {

namespace {

using PageHandler = void (*)(const PageContext&, const httplib::Request&, httplib::Response&);

enum class Effect { Reads, ChangesState };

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
    {"/blocklist/update", handleUpdateBlocklist, Effect::ChangesState},
    {"/blocklist/sources/create", handleBlocklistSourcesCreate, Effect::ChangesState},
    {"/blocklist/sources/remove", handleBlocklistSourcesRemove, Effect::ChangesState},
    {"/blocklist/sources", handleBlocklistSourcesIndex, Effect::Reads},
    {"/exceptions/new", handleExceptionsNew, Effect::Reads},
    {"/exceptions/create", handleExceptionsCreate, Effect::ChangesState},
    {"/exceptions/remove", handleExceptionsRemove, Effect::ChangesState},
    {"/profile/edit", handleProfileEdit, Effect::Reads},
    {"/profile/update", handleProfileUpdate, Effect::ChangesState},
    {"/exceptions", handleExceptionsIndex, Effect::Reads},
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
    {"/", handleRootIndex, Effect::Reads},
};

constexpr std::string_view kAssetsPrefix = "/assets/";

// Idle keep-alive connections and slow clients give their worker back after these.
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kWorkers = 16;
constexpr size_t kMaxBody = 10 << 20;

}  // namespace

struct WebAdmin::Impl {
    explicit Impl(AdminContext c) : ctx(std::move(c)), store(ctx.sessionKey), pages{ctx, store} {}

    void buildRoutes() {
        const std::vector<Middleware> chain = {
            [this](Handler next) { return authHandler(ctx.profile, std::move(next)); },
            loggingHandler,
            recoveryHandler,
        };
        for (const Route& route : kRoutes) {
            Handler page = [this, handler = route.handler](const httplib::Request& req, httplib::Response& res) {
                handler(pages, req, res);
            };
            if (route.effect == Effect::ChangesState) page = sameOriginHandler(std::move(page));
            routes.emplace_back(route.path, applyChain(chain, std::move(page)));
        }
    }

    const Handler& find(std::string_view path) const {
        for (const auto& [routePath, handler] : routes)
            if (routePath == path) return handler;
        return routes.back().second;  // "/"
    }

    void dispatch(const httplib::Request& req, httplib::Response& res) const {
        if (redirectUncleanedPath(req, res)) return;
        if (startsWith(req.path, kAssetsPrefix)) return adminAssetHandler(req, res);
        find(req.path)(req, res);
    }

    AdminContext ctx;
    CookieStore store;
    PageContext pages;
    std::vector<std::pair<std::string_view, Handler>> routes;
    httplib::Server server;
};

WebAdmin::WebAdmin(AdminContext context) : impl_(std::make_unique<Impl>(std::move(context))) {}

WebAdmin::~WebAdmin() { stop(); }

bool WebAdmin::startWebAdmin() {
    try {
        Impl& s = *impl_;
        s.buildRoutes();
        httplib::Server& server = s.server;
        Handler dispatch = [&s](const httplib::Request& req, httplib::Response& res) { s.dispatch(req, res); };
        // Every method goes to the one dispatcher; no route checks the method.
        server.Get(".*", dispatch);
        server.Post(".*", dispatch);
        server.Put(".*", dispatch);
        server.Patch(".*", dispatch);
        server.Delete(".*", dispatch);
        server.Options(".*", dispatch);
        server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown exception";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            logUnexpected("Web admin request " + req.path + ": " + what);
            res.headers.clear();
            plainError(res, 500, "Internal Server Error");
        });
        server.set_read_timeout(kReadTimeout);
        server.set_write_timeout(kWriteTimeout);
        server.set_keep_alive_timeout(kKeepAliveSeconds);
        server.set_payload_max_length(kMaxBody);
        server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

        log::info("Web Admin Started");
        std::string listen = s.ctx.config.get("HttpListen");
        Result<ListenAddress> address = parseListenAddress(listen);
        if (address.error) {
            log::critical(address.error.message());
            failed_ = true;
            return false;
        }
        errno = 0;
        int port = bindListener(server, address.value);
        if (port <= 0) {
            log::critical(listenFailure(listen, errno));
            failed_ = true;
            return false;
        }
        port_ = port;
        server.listen_after_bind();
        port_ = 0;
        log::flush();
        return true;
    } catch (...) {
        logUnexpected("startWebAdmin");
        failed_ = true;
        return false;
    }
}

bool WebAdmin::waitUntilListening(int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (failed_) return false;
        if (port_ != 0 && impl_->server.is_running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void WebAdmin::stop() {
    if (impl_) impl_->server.stop();
}

}  // namespace sv
