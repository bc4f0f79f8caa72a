// The blocklist sources page: the public lists the downloaded blocklist is built from, with
// the add and remove forms. The update button posts to the existing update route.

#include "admin/admin.h"
#include "admin/cookie_store.h"
#include "admin/figures.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "admin/render.h"
#include "assets/assets.h"
#include "core/log.h"
#include "core/text.h"
#include "http/message.h"
#include "lists/lists.h"
#include "state/blocklist_sources.h"
#include "state/status.h"

namespace sv {

namespace {

// Every add and remove redirects here.
constexpr std::string_view kSourcesPath = "/blocklist/sources";
constexpr std::string_view kNoSources = "Error:  Blocklist sources are not available";

PageRecord sourceRows(const BlocklistSources* sources) {
    PageRecord rows{PageRecord::type::list};
    // Without sources the list is empty, so the page still renders with no rows.
    if (!sources) return rows;
    for (const BlocklistSource& s : sources->List()) {
        PageRecord row;
        row.set("URL", s.url);
        // A last success of 0 reads "never"; any other value is taken as seconds since the clock's
        // epoch.
        row.set("LastSuccess", s.lastSuccess == 0 ? std::string("never")
                                                  : formatDisplayTime(TimePoint(std::chrono::seconds(s.lastSuccess))));
        row.set("Names", comma(s.names));
        row.set("Skipped", comma(s.skipped));
        row.set("LastError", s.lastError);
        rows.push_back(row);
    }
    return rows;
}

void fillSourcesPage(const AdminContext& c, PageRecord& r) {
    r.set("Sources", sourceRows(c.sources));
    r.set("BlocklistCount", comma(c.lists.blocklist.Count()));
    std::optional<TimePoint> updated = c.status.LastSuccessfulUpdate();
    // Reads "never" until an update has succeeded.
    r.set("LastSuccessfulUpdate", updated ? formatDisplayTime(*updated) : std::string("never"));
}

// The form's URL, trimmed; the flash text of the outcome.
std::string_view changeSources(const AdminContext& c, const http::Request& req, bool add, std::string& message) {
    // The result is a view, so an error text worth showing is copied into the caller's message and
    // the view points at that copy. The caller keeps message alive until the redirect is written.
    if (!c.sources) return kNoSources;
    // The URL is trimmed of surrounding space before Add or Remove sees it.
    std::string url(trimSpace(formValue(req, "url")));
    Error err = add ? c.sources->Add(url) : c.sources->Remove(url);
    if (!err) return add ? "Blocklist source added: it is fetched at the next update" : "Blocklist source removed";
    // Add errors that already start with "Error:" are shown as they are. Every other add error,
    // and every remove error, is logged and replaced by the generic save-failure text.
    if (!add || !startsWith(err.message(), "Error:")) {
        log::errorf("Saving blocklist sources: %s", err);
        return "Error:  Unable to save blocklist sources";
    }
    message = err.message();
    return message;
}

}  // namespace

void handleBlocklistSourcesIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderPage(pc, req, res, AssetsViewsBlocklistsourcesIndexHTML,
               [&](PageRecord& r) { fillSourcesPage(pc.ctx, r); });
}

void handleBlocklistSourcesCreate(const PageContext& pc, const http::Request& req, http::Response& res) {
    // Declared here so it outlives changeSources, since the returned view can point into it.
    std::string message;
    flashAndRedirect(pc.store, res, req, changeSources(pc.ctx, req, true, message), kSourcesPath);
}

void handleBlocklistSourcesRemove(const PageContext& pc, const http::Request& req, http::Response& res) {
    std::string message;
    flashAndRedirect(pc.store, res, req, changeSources(pc.ctx, req, false, message), kSourcesPath);
}

}  // namespace sv
