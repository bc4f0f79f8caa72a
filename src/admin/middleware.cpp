// Authentication, request logging, failure recovery and the same-origin check.
#include "admin/middleware.h"

#include "http/message.h"

#include <chrono>
#include <exception>
#include <string>

#include "admin/base64.h"
#include "admin/login_guard.h"
#include "admin/reply.h"
#include "core/host_port.h"
#include "core/log.h"
#include "core/text.h"
#include "state/profile.h"

namespace sv {

namespace {

constexpr std::string_view kNotAuthorized = "Not authorized";

// The WWW-Authenticate challenge is already on the response, added by authHandler.
void refuse(http::Response& res) { plainError(res, 401, kNotAuthorized); }

// "scheme://[user@]host[:port]/..." -> lower-cased "host[:port]" without a default port.
std::string authorityOf(std::string_view url, bool& ok) {
    ok = false;
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string scheme = lowerAscii(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.empty()) return {};
    std::string authority = lowerAscii(rest);
    if (scheme == "http" && endsWith(authority, ":80")) authority.resize(authority.size() - 3);
    if (scheme == "https" && endsWith(authority, ":443")) authority.resize(authority.size() - 4);
    ok = true;
    return authority;
}

}  // namespace

bool sameHost(std::string_view url, std::string_view host) {
    bool ok = false;
    std::string authority = authorityOf(url, ok);
    if (!ok) return false;
    std::string own = lowerAscii(trimSpace(host));
    if (endsWith(own, ":80") && authority.find(':') == std::string::npos) own.resize(own.size() - 3);
    return !own.empty() && authority == own;
}

std::string loginAddress(const http::Request& req) { return std::string(unmapIPv4(req.remoteAddress)); }

void countFailedLogin(LoginGuard& guard, const std::string& address) {
    if (auto backOff = guard.failed(address))
        log::warnf("Too many failed logins from %s: no password checks for %d s", address,
                   static_cast<int64_t>(backOff->count()));
}

namespace {

// After the password check: the outcome counts for the address, then the user name decides.
LoginResult afterCheck(const LoginChecks& checks, const http::Request& req, std::string_view user,
                       std::string_view password, bool match, const Error& err, uint64_t revision) {
    // A checker error and a wrong password both count as a failure for the address.
    if (err || !match) {
        if (err) log::error("Auth Error:", err.message());
        countFailedLogin(checks.guard, loginAddress(req));
        return LoginResult::Refused;
    }
    // A matching password clears the address's record and is remembered before the user name is
    // judged, so a right password under another name is refused but not counted.
    checks.guard.succeeded(loginAddress(req));
    checks.remembered.remember(password, revision);
    return lowerAscii(user) == "admin" ? LoginResult::Accepted : LoginResult::Refused;
}

}  // namespace

void checkBasicLogin(const LoginChecks& checks, const std::shared_ptr<http::Exchange>& exchange,
                     std::string credentialsText, LoginDone done) {
    size_t colon = credentialsText.find(':');
    // Without a colon the login is refused with no check and no failure counted.
    if (colon == std::string::npos) return done(LoginResult::Refused, 0);
    // The string is shared so that the `user` and `password` views stay valid on the pool thread
    // and in the resumed callback.
    auto credentials = std::make_shared<std::string>(std::move(credentialsText));
    std::string_view user = std::string_view(*credentials).substr(0, colon);
    std::string_view password = std::string_view(*credentials).substr(colon + 1);
    const http::Request& req = exchange->request;

    uint64_t revision = checks.profile.Revision();
    // A remembered password skips both the back-off and the bcrypt check, even for an address that
    // is backed off; afterCheck then adds a fresh entry.
    if (checks.remembered.contains(password, revision))
        return done(afterCheck(checks, req, user, password, true, Error(), revision), 0);
    if (int64_t wait = checks.guard.retryAfter(loginAddress(req)); wait > 0) return done(LoginResult::TooMany, wait);
    // The slow check runs on a pool thread; resume hands the judgement back to the exchange, where
    // the guard is updated and `done` is called.
    bool queued = checks.pool.submit([checks, exchange, credentials, user, password, revision, done] {
        auto [match, err] = checks.profile.CheckPassword(password);
        // The views point into `credentials`, which must live until the check is judged.
        exchange->resume([=, credentials = credentials] {
            done(afterCheck(checks, exchange->request, user, password, match, err, revision), 0);
        });
    });
    // A full queue turns into Busy with a one-second retry, and no failure is counted.
    if (!queued) done(LoginResult::Busy, 1);
}

http::Handler authHandler(LoginChecks checks, Handler next) {
    return [checks, next = std::move(next)](const std::shared_ptr<http::Exchange>& exchange) {
        const http::Request& req = exchange->request;
        http::Response& res = exchange->response;
        // Added before anything else, so every 401 below carries the challenge.
        res.addHeader("WWW-Authenticate", std::string(kRealmHeader));
        std::string header = req.headerValue("Authorization");
        // Whatever word stands before the first space is skipped; the rest is taken as the Base64
        // credentials.
        size_t space = header.find(' ');
        if (space == std::string::npos) {
            refuse(res);
            return exchange->finish();
        }
        Result<std::string> decoded = decodeBase64(std::string_view(header).substr(space + 1));
        if (decoded.error) {
            // A malformed Base64 value gets 401 with the decoder's message and is not counted as a
            // failed login.
            plainError(res, 401, decoded.error.message());
            return exchange->finish();
        }
        checkBasicLogin(checks, exchange, std::move(decoded.value), [exchange, next](LoginResult result, int64_t wait) {
            http::Response& res = exchange->response;
            switch (result) {
                // The inner handlers run only for Accepted; every outcome ends in finish.
                case LoginResult::Accepted: next(exchange->request, res); break;
                case LoginResult::Refused: refuse(res); break;
                case LoginResult::TooMany:
                    plainError(res, 429, "Too Many Requests");
                    res.addHeader("Retry-After", std::to_string(wait));
                    break;
                case LoginResult::Busy:
                    // Checks are queued up already: the client is asked to come back instead of waiting.
                    plainError(res, 503, "Service Unavailable");
                    res.addHeader("Retry-After", "1");
                    break;
            }
            exchange->finish();
        });
    };
}

Handler loggingHandler(Handler next) {
    return [next = std::move(next)](const http::Request& req, http::Response& res) {
        auto start = std::chrono::steady_clock::now();
        next(req, res);
        // Measures only the inner handlers, after authentication.
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log::infof("[%s] %s (%v)", req.method, req.path, formatDuration(elapsed));
    };
}

Handler recoveryHandler(Handler next) {
    return [next = std::move(next)](const http::Request& req, http::Response& res) {
        std::string failure;
        try {
            next(req, res);
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        log::errorf("Unrecoverable error: %v", failure);
        // Nothing the page handler prepared goes out; the credentials challenge stays.
        res.headers.clear();
        res.body.clear();
        res.addHeader("WWW-Authenticate", std::string(kRealmHeader));
        plainError(res, 500, "Internal Server Error");
    };
}

Handler sameOriginHandler(Handler next) {
    return [next = std::move(next)](const http::Request& req, http::Response& res) {
        std::string host = req.headerValue("Host");
        std::string origin = req.headerValue("Origin");
        // Origin wins over Referer; a request carrying neither is let through.
        std::string source = !origin.empty() ? origin : req.headerValue("Referer");
        if (!source.empty() && !sameHost(source, host)) {
            log::warnf("Refused cross-site request to %s from %s", req.path, source);
            return plainError(res, 403, "Forbidden: cross-site request");
        }
        next(req, res);
    };
}

Handler applyChain(const std::vector<Middleware>& chain, Handler handler) {
    // Walks the chain backwards so that the first element wraps last: {a, b} yields a(b(handler)).
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) handler = (*it)(std::move(handler));
    return handler;
}

}  // namespace sv
