// The follow page: whom this server follows, how the pulls go, and the form to change it.
#include <optional>

#include "admin/admin.h"
#include "admin/cookie_store.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "admin/render.h"
#include "assets/assets.h"
#include "core/text.h"
#include "follow/follower.h"
#include "http/message.h"

namespace sv {
namespace {

constexpr std::string_view kFollowPath = "/follow";

// Shows "never" for a time that was never recorded.
std::string shown(const std::optional<TimePoint>& t) { return t ? formatDisplayTime(*t) : std::string("never"); }

}  // namespace

void handleFollowIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    const follow::Follower* follower = pc.ctx.follower;
    renderPage(pc, req, res, AssetsViewsFollowIndexHTML, [&](PageRecord& r) {
        // Without a follower, the default settings fill the form so the page still renders.
        follow::FollowSettings s = follower ? follower->settings() : follow::FollowSettings{};
        r.set("Primary", s.primary);
        r.set("Interval", std::to_string(s.interval));
        if (!s.token.empty()) r.set("HasToken", true);
        // The sync status section appears only when a follower exists and is following a primary.
        if (!follower || !s.following()) return;
        follow::FollowStatus st = follower->status();
        r.set("Following", true);
        r.set("LastSync", shown(st.lastSync));
        r.set("LastChange", shown(st.lastChange));
        r.set("LastError", st.lastError.empty() ? std::string("none") : st.lastError);
    });
}

void handleFollowUpdate(const PageContext& pc, const http::Request& req, http::Response& res) {
    follow::Follower* follower = pc.ctx.follower;
    if (!follower) return flashAndRedirect(pc.store, res, req, "Error:  Following is not available", kFollowPath);
    // Starts from the current settings, so values the form leaves out, such as the interval when
    // its field is blank, are kept.
    follow::FollowSettings next = follower->settings();
    // Stopping clears the primary and the token but keeps the interval.
    if (formValue(req, "stop") == "on") {
        next.primary.clear();
        next.token.clear();
    } else {
        std::string primary(trimFormSpace(formValue(req, "primary")));
        std::string token(trimFormSpace(formValue(req, "token")));
        // An empty token field keeps the token, unless the primary changes.
        if (!token.empty()) next.token = token;
        else if (primary != next.primary) next.token.clear();
        next.primary = primary;
        std::string interval(trimFormSpace(formValue(req, "interval")));
        if (!interval.empty()) {
            int64_t seconds = 0;
            // Allows at most six plain digits, so stoll cannot overflow and the largest interval
            // is 999999 seconds. Signs, spaces and decimals are refused, but 0 is accepted.
            bool digits = interval.size() <= 6 && interval.find_first_not_of("0123456789") == std::string::npos;
            if (!digits) return flashAndRedirect(pc.store, res, req, "Error:  The interval is a number of seconds", kFollowPath);
            seconds = std::stoll(interval);
            next.interval = seconds;
        }
        // A blank primary never keeps a token, whichever branch above ran.
        if (next.primary.empty()) next.token.clear();
    }
    // The follower's own error message is flashed as is, with no prefix added.
    if (Error e = follower->configure(next)) return flashAndRedirect(pc.store, res, req, e.message(), kFollowPath);
    flashAndRedirect(pc.store, res, req, next.following() ? "Following " + next.primary : "Following no primary",
                     kFollowPath);
}

}  // namespace sv
