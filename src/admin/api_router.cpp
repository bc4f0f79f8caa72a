// The API's route table and the one handler every /api/v1/ request passes: authentication,
// routing, the write checks, request logging and failure recovery.
#include <chrono>
#include <exception>

#include "admin/admin.h"
#include "admin/api.h"
#include "admin/api_handlers.h"
#include "admin/api_reply.h"
#include "admin/base64.h"
#include "admin/handlers.h"
#include "admin/login_guard.h"
#include "admin/middleware.h"
#include "core/log.h"
#include "core/text.h"
#include "follow/follower.h"
#include "http/message.h"

namespace sv {

namespace {

using Access = ApiAccess;

// Method, path pattern, handler, access. Patterns match whole paths; "{name}" is one segment.
constexpr ApiRoute kApiRoutes[] = {
    {"GET", "/api/v1/summary", apiSummary, Access::Read},
    {"GET", "/api/v1/filtering", apiFilteringGet, Access::Read},
    {"PUT", "/api/v1/filtering", apiFilteringSet, Access::Write},
    {"GET", "/api/v1/settings", apiSettingsGet, Access::Read},
    {"PATCH", "/api/v1/settings", apiSettingsPatch, Access::Write},
    {"GET", "/api/v1/update", apiUpdateStatus, Access::Read},
    {"GET", "/api/v1/domains/{domain}", apiDomainCheck, Access::Read},
    {"GET", "/api/v1/custom-blocklist", apiCustomBlocklistList, Access::Read},
    {"POST", "/api/v1/custom-blocklist", apiCustomBlocklistAdd, Access::Write},
    {"DELETE", "/api/v1/custom-blocklist/{domain}", apiCustomBlocklistRemove, Access::Write},
    {"GET", "/api/v1/exceptions", apiExceptionsList, Access::Read},
    {"POST", "/api/v1/exceptions", apiExceptionsAdd, Access::Write},
    {"DELETE", "/api/v1/exceptions/{domain}", apiExceptionsRemove, Access::Write},
    {"GET", "/api/v1/sources", apiSourcesList, Access::Read},
    {"POST", "/api/v1/sources", apiSourcesAdd, Access::Write},
    {"DELETE", "/api/v1/sources", apiSourcesRemove, Access::Write},
    {"POST", "/api/v1/sources/refresh", apiSourcesRefresh, Access::Write},
    {"GET", "/api/v1/querylog", apiQueryLogSearch, Access::Read},
    {"GET", "/api/v1/querylog/export", apiQueryLogExport, Access::Read},
    {"GET", "/api/v1/local-names", apiLocalNamesGet, Access::Read},
    {"POST", "/api/v1/local-names/records", apiLocalRecordAdd, Access::Write},
    {"DELETE", "/api/v1/local-names/records", apiLocalRecordRemove, Access::Write},
    {"POST", "/api/v1/local-names/zones", apiLocalZoneAdd, Access::Write},
    {"DELETE", "/api/v1/local-names/zones/{zone}", apiLocalZoneRemove, Access::Write},
    {"POST", "/api/v1/local-names/forwarders", apiForwarderAdd, Access::Write},
    {"DELETE", "/api/v1/local-names/forwarders/{domain}", apiForwarderRemove, Access::Write},
    {"PUT", "/api/v1/local-names/switches", apiLocalNamesSwitches, Access::Write},
    {"POST", "/api/v1/local-names/import", apiLocalNamesImport, Access::Write},
    {"GET", "/api/v1/backup", apiBackup, Access::Read},
    {"POST", "/api/v1/restore", apiRestore, Access::Write},
    {"GET", "/api/v1/follow", apiFollowGet, Access::Read},
    {"PUT", "/api/v1/follow", apiFollowSet, Access::FollowSetting},
};

// Sent in addition to the password realm, so a 401 offers both the Bearer and the Basic scheme.
constexpr std::string_view kApiRealm = "Bearer realm=\"Sorvanta API\"";

// Defaults to full scope and a password login; token logins fill in the token's scope and set
// byToken.
struct Identity {
    TokenScope scope = TokenScope::Full;
    bool byToken = false;
};

// Adds two WWW-Authenticate headers, one per scheme, after the JSON error body has been set.
void unauthorized(http::Response& res, std::string_view code, std::string_view message) {
    sendError(res, 401, code, message);
    res.addHeader("WWW-Authenticate", std::string(kApiRealm));
    res.addHeader("WWW-Authenticate", std::string(kRealmHeader));
}

// wait is the number of seconds the login guard reported, passed through as Retry-After.
void tooMany(http::Response& res, int64_t wait) {
    sendError(res, 429, "too_many_attempts", "Too many failed attempts from this address: try again later");
    res.addHeader("Retry-After", std::to_string(wait));
}

// Wall-clock seconds since the epoch, given to token authentication as the current time.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// Serves one routed request, whoever asks.
void serve(const PageContext& pages, const std::shared_ptr<http::Exchange>& exchange, Identity who) {
    // Routing, then the write checks, then the handler. Every path through serve ends in
    // exchange->finish exactly once.
    const http::Request& req = exchange->request;
    http::Response& res = exchange->response;
    std::map<std::string, std::string> params;
    const ApiRoute* route = nullptr;
    std::string allowed;
    // Routes are tried in table order, and the first route whose path and method both match wins.
    // A route whose path matches but whose method does not adds its method to the Allow list. HEAD
    // is served by the GET route.
    for (const ApiRoute& r : kApiRoutes) {
        // A fresh map each time, because a failed match can leave some parameters filled in.
        std::map<std::string, std::string> p;
        if (!matchApiPattern(r.pattern, req.path, p)) continue;
        if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) {
            route = &r;
            params = std::move(p);
            break;
        }
        allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
    }
    // Nothing matched the path: 404. The path matched only under other methods: 405. For example,
    // DELETE /api/v1/summary gets 405 with "Allow: GET".
    if (!route) {
        if (allowed.empty()) sendError(res, 404, "unknown_endpoint", "No such API endpoint: " + req.path);
        else {
            sendError(res, 405, "method_not_allowed", req.method + " is not allowed here; use " + allowed);
            res.addHeader("Allow", allowed);
        }
        return exchange->finish();
    }
    // Checks for any non-Read route, in this order: read-only token (403), follower (409, for
    // Write routes only, so a FollowSetting route still works while following), then the
    // cross-site test for password logins.
    if (route->access != Access::Read) {
        if (who.scope == TokenScope::ReadOnly) {
            sendError(res, 403, "read_only_token", "This token is read-only: it cannot change anything");
            return exchange->finish();
        }
        const follow::Follower* follower = pages.ctx.follower;
        if (route->access == Access::Write && follower && follower->following()) {
            sendError(res, 409, "read_only_follower",
                      "This server follows " + follower->settings().primary + ": make changes on the primary");
            return exchange->finish();
        }
        // The password comes with every request a browser makes, also one a foreign page starts.
        if (!who.byToken) {
            std::string origin = req.headerValue("Origin");
            std::string source = !origin.empty() ? origin : req.headerValue("Referer");
            // Origin is preferred, with Referer as fallback. A request that carries neither
            // passes, and only a source whose host differs from Host is refused.
            if (!source.empty() && !sameHost(source, req.headerValue("Host"))) {
                log::warnf("Refused cross-site request to %s from %s", req.path, source);
                sendError(res, 403, "cross_site_request", "Forbidden: cross-site request");
                return exchange->finish();
            }
        }
    }
    // Timing starts after the checks, so the logged duration covers only the handler.
    auto start = std::chrono::steady_clock::now();
    std::string failure;
    try {
        route->handler(pages, ApiRequest{req, std::move(params), who.scope, who.byToken}, res);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // Whatever the handler had written so far is cleared, so the client gets a plain 500 error and
    // no half-built answer.
    if (!failure.empty()) {
        log::errorf("Unrecoverable error: %v", failure);
        res.headers.clear();
        res.body.clear();
        sendError(res, 500, "internal_error", "Internal Server Error");
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Every routed request reaches this log line, including those that failed inside the handler;
    // answers from the routing and access checks returned earlier and are not logged here.
    log::infof("[%s] %s (%v)", req.method, req.path, formatDuration(elapsed));
    exchange->finish();
}

}  // namespace

std::span<const ApiRoute> apiRoutes() { return kApiRoutes; }

// Compares one '/'-separated segment at a time. For example, "/api/v1/domains/{domain}" against
// "/api/v1/domains/ads.example.com" sets domain to "ads.example.com". The leading empty segments
// of both strings compare equal.
bool matchApiPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
    for (;;) {
        size_t ps = pattern.find('/'), qs = path.find('/');
        std::string_view want = pattern.substr(0, ps), got = path.substr(0, qs);
        // Needs more than two characters, so "{}" on its own is compared as literal text. A
        // placeholder never matches an empty segment, so "/api/v1/exceptions/" does not match the
        // remove route.
        if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
            if (got.empty()) return false;
            params[std::string(want.substr(1, want.size() - 2))] = std::string(got);
        } else if (want != got) {
            return false;
        }
        // Matching stops when either string has no '/' left, and succeeds only if both run out
        // together. So "/api/v1/sources/refresh" does not match "/api/v1/sources", and a trailing
        // slash fails.
        if (ps == std::string_view::npos || qs == std::string_view::npos) return ps == qs;
        pattern.remove_prefix(ps + 1);
        path.remove_prefix(qs + 1);
    }
}

// pages is captured by reference, so it must outlive the returned handler. The OpenAPI document is
// served before any authentication.
http::Handler apiHandler(const PageContext& pages, LoginChecks checks) {
    return [&pages, checks](const std::shared_ptr<http::Exchange>& exchange) {
        const http::Request& req = exchange->request;
        http::Response& res = exchange->response;
        if (req.path == kOpenApiPath) {
            if (req.method != "GET" && req.method != "HEAD") {
                sendError(res, 405, "method_not_allowed", req.method + " is not allowed here; use GET");
                res.addHeader("Allow", "GET");
            } else {
                res.status = 200;
                res.addHeader("Cache-Control", "no-cache");
                res.setContent(openApiDocument(), "application/json");
            }
            return exchange->finish();
        }
        // The scheme is lower-cased, so "Bearer" and "bearer" are treated alike. A header with no
        // space or no credentials falls through to the final 401.
        std::string header = req.headerValue("Authorization");
        size_t space = header.find(' ');
        std::string scheme = lowerAscii(std::string_view(header).substr(0, space));
        std::string_view credentials = space == std::string::npos ? std::string_view() : trimSpace(std::string_view(header).substr(space + 1));
        const std::string address = loginAddress(req);

        if (scheme == "bearer" && !credentials.empty()) {
            // The address is checked against the guard before the token lookup, so an address that
            // is locked out gets 429 even when it sends a valid token.
            if (int64_t wait = checks.guard.retryAfter(address); wait > 0) {
                tooMany(res, wait);
                return exchange->finish();
            }
            // With no token store, every bearer token is refused and counted as a failed login.
            std::optional<ApiToken> token =
                pages.ctx.tokens ? pages.ctx.tokens->Authenticate(credentials, nowSeconds()) : std::nullopt;
            if (!token) {
                log::warnf("Refused an unknown API token from %s", address);
                countFailedLogin(checks.guard, address);
                unauthorized(res, "invalid_token", "The API token is not valid: it may have been revoked");
                return exchange->finish();
            }
            return serve(pages, exchange, {token->scope, true});
        }
        if (scheme == "basic" && !credentials.empty()) {
            // A header that does not decode gets 401 with the decoder's message and is not counted
            // against the address.
            Result<std::string> decoded = decodeBase64(credentials);
            if (decoded.error) {
                unauthorized(res, "unauthorized", decoded.error.message());
                return exchange->finish();
            }
            // The check may finish later. The callback holds the exchange's shared_ptr, which
            // keeps the request alive, and fetches the response again from it.
            return checkBasicLogin(checks, exchange, std::move(decoded.value),
                                   [&pages, exchange](LoginResult result, int64_t wait) {
                                       http::Response& res = exchange->response;
                                       switch (result) {
                                           case LoginResult::Accepted: return serve(pages, exchange, {TokenScope::Full, false});
                                           case LoginResult::Refused: unauthorized(res, "unauthorized", "Not authorized"); break;
                                           case LoginResult::TooMany: tooMany(res, wait); break;
                                           case LoginResult::Busy:
                                               sendError(res, 503, "busy", "Too many logins are being checked: try again");
                                               res.addHeader("Retry-After", "1");
                                               break;
                                       }
                                       exchange->finish();
                                   });
        }
        // Reached with no Authorization header, an unknown scheme, or empty credentials.
        unauthorized(res, "unauthorized",
                     "Authenticate with an API token (Authorization: Bearer <token>) or the admin password (Basic)");
        exchange->finish();
    };
}

}  // namespace sv
