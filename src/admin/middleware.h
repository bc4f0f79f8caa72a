// The wrappers every admin page and form passes through, outermost first: authentication,
// request logging, failure recovery. State-changing routes add a same-origin check inside them.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace sv {

class Profile;

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
using Middleware = std::function<Handler(Handler)>;

inline constexpr std::string_view kRealmHeader = "Basic realm=\"Restricted\"";

// Basic authentication of the user "admin" (any letter case) against the profile's password.
Handler authHandler(const Profile& profile, Handler next);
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
