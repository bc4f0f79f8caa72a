// The wrappers every admin page and form passes through, outermost first: authentication,
// request logging, failure recovery. State-changing routes add a same-origin check inside them.
// Authentication may wait for a password check on its own pool, so it wraps the rest as an
// asynchronous handler; the inner wrappers are plain functions.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace sv::http {
struct Request;
struct Response;
}  // namespace sv::http

namespace sv {

class Profile;
class LoginGuard;
class RememberedLogins;
class CheckPool;

using Handler = std::function<void(const http::Request&, http::Response&)>;
using Middleware = std::function<Handler(Handler)>;

inline constexpr std::string_view kRealmHeader = "Basic realm=\"Restricted\"";

// What authentication uses besides the profile; owned by the caller.
struct LoginChecks {
    const Profile& profile;
    LoginGuard& guard;
    RememberedLogins& remembered;
    CheckPool& pool;
};

// How a Basic login check ended.
enum class LoginResult {
    Accepted,  // the password matched and the user is "admin"
    Refused,   // a wrong password (logged as "Auth Error:..." and counted) or another user name
    TooMany,   // the address is backed off; `retryAfter` seconds are left
    Busy,      // the checks are queued up: try again in a second
};
using LoginDone = std::function<void(LoginResult result, int64_t retryAfter)>;

// Checks decoded Basic credentials ("user:password") as the pages do: a recent success is
// remembered, an address that failed too often is not checked at all, and the bcrypt check runs
// on the check pool. `done` is called on the exchange's event loop, maybe before this returns.
void checkBasicLogin(const LoginChecks& checks, const std::shared_ptr<http::Exchange>& exchange,
                     std::string credentials, LoginDone done);
// The client's address for the back-off: without the port, an IPv4 client on a dual-stack
// socket as IPv4.
std::string loginAddress(const http::Request& req);
// Counts a failed attempt of any kind for the address, and logs when a back-off starts.
void countFailedLogin(LoginGuard& guard, const std::string& address);

// Basic authentication of the user "admin" (any letter case) against the profile's password.
// An address that failed too often meanwhile gets 429 with Retry-After and no check at all.
http::Handler authHandler(LoginChecks checks, Handler next);
// "[METHOD] /path (12ms)" at info level after the inner handlers ran.
Handler loggingHandler(Handler next);
// Turns an exception escaping the page handler into a logged 500 "Internal Server Error".
Handler recoveryHandler(Handler next);
// Refuses with 403 a request whose Origin (or, without one, Referer) names another host than
// its Host header: a browser sends the stored admin credentials along with cross-site forms.
Handler sameOriginHandler(Handler next);

// Applies `chain` so that its first element is the outermost wrapper.
Handler applyChain(const std::vector<Middleware>& chain, Handler handler);

// True when the URL's host and port equal `host` (a Host header value), case-insensitively.
bool sameHost(std::string_view url, std::string_view host);

}  // namespace sv
