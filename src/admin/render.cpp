// Page rendering from the embedded templates.
#include "admin/render.h"

#include "http/message.h"

#include "admin/admin.h"
#include "admin/cookie_store.h"
#include "admin/handlers.h"
#include "assets/assets.h"
#include "core/log.h"
#include "follow/follower.h"

namespace sv {

namespace mustache = kainjow::mustache;

std::string escapeHTML(const std::string& text) {
    std::string out;
    // One extra byte for every eight is reserved for the longer entity texts, so text with a few
    // escapes grows the buffer at most once.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // Quotes become numeric references, so an escaped value cannot close a quoted
            // attribute of either kind.
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

PageRecord textList(const std::vector<std::string>& items) {
    // The list type is set explicitly, so an empty vector still yields an empty list for the view
    // to iterate over.
    PageRecord list(PageRecord::type::list);
    for (const std::string& item : items) list.push_back(PageRecord(item));
    return list;
}

void renderPage(const CookieStore& store, const http::Request& req, http::Response& res, const AssetEntry& view,
                const std::function<void(PageRecord&)>& fill, RenderFailure onFailure) {
    std::string layoutSource = assetToString(AssetsViewsLayoutsApplicationHTML.data);
    std::string bodySource = assetToString(view.data);
    mustache::mustache layout(layoutSource);
    // The custom escape replaces the library's own, so every variable the templates print goes
    // through escapeHTML.
    layout.set_custom_escape(escapeHTML);

    Result<std::string> flash = checkFlashes(store, res, req);
    // On a cookie failure this returns before fill runs, leaving the response as checkFlashes set
    // it.
    if (flash.error) return;

    PageRecord record;
    // A section over an empty text would still show, so "no flash" is a false value.
    if (flash.value.empty()) record.set("Flash", false);
    else record.set("Flash", flash.value);
    // fill runs after Flash is set, so a page can still replace it.
    fill(record);
    // The view is given as a partial named body, so the layout renders it within the same record
    // that fill filled.
    record.set("body", mustache::partial([&bodySource] { return bodySource; }));

    std::string page = layout.render(record);
    // A template error is logged only when the caller asked for Log; either way the page goes out
    // with status 200.
    if (!layout.is_valid() && onFailure == RenderFailure::Log) log::error(layout.error_message());
    res.status = 200;
    res.setContent(page, "text/html; charset=utf-8");
}

}  // namespace sv

namespace sv {

void renderPage(const PageContext& pc, const http::Request& req, http::Response& res, const AssetEntry& view,
                const std::function<void(PageRecord&)>& fill, RenderFailure onFailure) {
    const follow::Follower* follower = pc.ctx.follower;
    renderPage(
        pc.store, req, res, view,
        [&](PageRecord& r) {
            // FollowPrimary is set only while following, and before fill, so a page can override
            // it.
            if (follower && follower->following()) r.set("FollowPrimary", follower->settings().primary);
            fill(r);
        },
        onFailure);
}

}  // namespace sv
