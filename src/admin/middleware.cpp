// Authentication, request logging, failure recovery and the same-origin check.
#include "admin/middleware.h"

#include <httplib.h>

#include <chrono>
#include <exception>
#include <string>

#include "admin/base64.h"
#include "admin/reply.h"
#include "core/log.h"
#include "core/text.h"
#include "state/profile.h"

namespace sv {

namespace {

constexpr std::string_view kNotAuthorized = "Not authorized";

void refuse(httplib::Response& res) { plainError(res, 401, kNotAuthorized); }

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

Handler authHandler(const Profile& profile, Handler next) {
    return [&profile, next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
        res.set_header("WWW-Authenticate", std::string(kRealmHeader));
        std::string header = req.get_header_value("Authorization");
        size_t space = header.find(' ');
        if (space == std::string::npos) return refuse(res);
        Result<std::string> decoded = decodeBase64(std::string_view(header).substr(space + 1));
        if (decoded.error) return plainError(res, 401, decoded.error.message());
        size_t colon = decoded.value.find(':');
        if (colon == std::string::npos) return refuse(res);
        std::string_view user = std::string_view(decoded.value).substr(0, colon);
        std::string_view password = std::string_view(decoded.value).substr(colon + 1);
        auto [match, err] = profile.CheckPassword(password);
        if (err) {
            log::error("Auth Error:", err.message());
            return refuse(res);
        }
        if (!match) return refuse(res);
        if (lowerAscii(user) != "admin") return refuse(res);
        next(req, res);
    };
}

Handler loggingHandler(Handler next) {
    return [next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
        auto start = std::chrono::steady_clock::now();
        next(req, res);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log::infof("[%s] %s (%v)", req.method, req.path, formatDuration(elapsed));
    };
}

Handler recoveryHandler(Handler next) {
    return [next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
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
        res.set_header("WWW-Authenticate", std::string(kRealmHeader));
        plainError(res, 500, "Internal Server Error");
    };
}

Handler sameOriginHandler(Handler next) {
    return [next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
        std::string host = req.get_header_value("Host");
        std::string origin = req.get_header_value("Origin");
        std::string source = !origin.empty() ? origin : req.get_header_value("Referer");
        if (!source.empty() && !sameHost(source, host)) {
            log::warnf("Refused cross-site request to %s from %s", req.path, source);
            return plainError(res, 403, "Forbidden: cross-site request");
        }
        next(req, res);
    };
}

Handler applyChain(const std::vector<Middleware>& chain, Handler handler) {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) handler = (*it)(std::move(handler));
    return handler;
}

}  // namespace sv
