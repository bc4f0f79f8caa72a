// The dashboard, about, block server and cache server pages: figures only.
#include "http/message.h"

#include <chrono>
#include <cstdio>

#include "activity/stats.h"
#include "admin/admin.h"
#include "admin/figures.h"
#include "admin/handlers.h"
#include "admin/insight_figures.h"
#include "admin/notices.h"
#include "admin/render.h"
#include "assets/assets.h"
#include "config/config.h"
#include "core/process_limits.h"
#include "dns/answer_cache.h"
#include "follow/follower.h"
#include "lists/lists.h"
#include "querylog/query_log.h"
#include "state/status.h"

namespace sv {

namespace {

// Reads the named counter and formats it with comma. The page field and the counter can have
// different names, as on the block server page.
void setCounter(PageRecord& r, const Stats& stats, const char* field, std::string_view counter) {
    r.set(field, comma(stats.Get(counter)));
}

// "12.3 ms", or "-" before the first answer.
std::string latencyText(double ms) {
    // A negative latency stands for an upstream that has not answered yet.
    if (ms < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

// The upstream table, only when several or encrypted upstreams are configured.
void setUpstreams(PageRecord& r, const AdminContext& c) {
    // Nothing is set when there is no upstreams callback or it returns no rows, so HasUpstreams
    // stays unset.
    if (!c.upstreams) return;
    std::vector<dns::UpstreamStatus> all = c.upstreams();
    if (all.empty()) return;
    PageRecord list{PageRecord::type::list};
    for (const auto& u : all) {
        PageRecord row;
        row.set("Name", u.name);
        row.set("State", u.up ? "up" : "down");
        row.set("StateClass", u.up ? "success" : "danger");
        row.set("Latency", latencyText(u.latencyMs));
        row.set("Queries", comma(u.queries));
        row.set("Failures", comma(u.failures));
        list.push_back(row);
    }
    r.set("HasUpstreams", PageRecord{PageRecord::type::bool_true});
    r.set("Upstreams", list);
}

// The notices above the dashboard's panels; none at all while every listener listens, the
// sources are fetched and the query log keeps up.
void setNotices(PageRecord& r, const AdminContext& c) {
    // Notices are gathered in a fixed order: listeners, then sources, then the query log. Each
    // part is skipped when its object is absent.
    std::vector<Notice> notices;
    if (c.listeners) notices = listenerNotices(c.listeners->List());
    if (c.sources) {
        // Source notices are computed against the time of this request.
        for (Notice& n : sourceNotices(c.sources->List(), Clock::now())) notices.push_back(std::move(n));
    }
    if (c.queryLog) {
        for (Notice& n : queryLogNotices(c.queryLog->state())) notices.push_back(std::move(n));
    }
    // With no notices the key is left unset rather than set to an empty list.
    if (notices.empty()) return;
    PageRecord list{PageRecord::type::list};
    for (const Notice& n : notices) {
        PageRecord item;
        item.set("Level", n.level);
        item.set("Title", n.title);
        item.set("Text", n.text);
        // Set only for notices that link to the sources page.
        if (n.linksToSources) item.set("SourcesLink", PageRecord{PageRecord::type::bool_true});
        list.push_back(item);
    }
    r.set("Notices", list);
}

// Whom this server follows and how the last pulls went.
void setFollow(PageRecord& r, const AdminContext& c) {
    // Nothing is shown when there is no follower or it is not following.
    if (!c.follower || !c.follower->following()) return;
    follow::FollowStatus s = c.follower->status();
    PageRecord f;
    f.set("Primary", s.primary);
    // A missing last sync reads "never" and an empty last error reads "none".
    f.set("LastSync", s.lastSync ? formatDisplayTime(*s.lastSync) : std::string("never"));
    f.set("LastError", s.lastError.empty() ? std::string("none") : s.lastError);
    r.set("Follow", f);
}

}  // namespace

void handleRootIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    renderPage(
        pc, req, res, AssetsViewsSiteIndexHTML,
        [&](PageRecord& r) {
            // The five list sizes come from each list's Count, formatted with comma.
            r.set("Blocklist", comma(c.lists.blocklist.Count()));
            r.set("CustomBlocklist", comma(c.lists.customBlocklist.Count()));
            r.set("ExternalBlocklist", comma(c.lists.externalBlocklist.Count()));
            r.set("Exceptions", comma(c.lists.exceptions.Count()));
            r.set("ExternalExceptions", comma(c.lists.externalExceptions.Count()));
            setCounter(r, c.stats, "Queries", "Queries");
            setCounter(r, c.stats, "BlockedQueries", "BlockedQueries");
            setCounter(r, c.stats, "QueryErrors", "QueryErrors");
            setCounter(r, c.stats, "RelayedQueries", "RelayedQueries");
            setCounter(r, c.stats, "RelayedQueryTimeouts", "RelayedQueryTimeouts");
            // The local query count sits in its own record under Count, present only while local
            // names are in use.
            if (localNamesInUse(c)) {
                PageRecord local;
                setCounter(local, c.stats, "Count", "LocalQueries");
                r.set("LocalQueries", local);
            }
            setUpstreams(r, c);
            setNotices(r, c);
            setFollow(r, c);
        },
        RenderFailure::Log);
}

void handleSiteAbout(const PageContext& pc, const http::Request& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    renderPage(pc, req, res, AssetsViewsSiteAboutHTML, [&](PageRecord& r) {
        // Uptime is the time since the recorded start, converted to nanoseconds for formatUptime.
        auto uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.status.StartedTime());
        // Heap figures are read fresh on each page draw.
        HeapFigures heap = readHeapFigures();
        r.set("Version", std::string(Version));
        r.set("Uptime", formatUptime(uptime.count()));
        r.set("BlocklistUpdated", formatDisplayTime(c.status.BlocklistUpdated()));
        r.set("HeapSys", comma(heap.sys));
        r.set("HeapAlloc", comma(heap.alloc));
        r.set("HeapIdle", comma(heap.idle));
        r.set("NumCPU", std::to_string(usableCores()));
        r.set("NumTasks", std::to_string(numTasks()));
    });
}

void handleBlockServerIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    const Stats& stats = pc.ctx.stats;
    renderPage(pc, req, res, AssetsViewsBlockserverIndexHTML, [&](PageRecord& r) {
        // Each field reads the "block.server." counter of the same kind; Unknown reads
        // "block.server.unknown".
        setCounter(r, stats, "Requests", "block.server.requests");
        setCounter(r, stats, "Unknown", "block.server.unknown");
        setCounter(r, stats, "HTML", "block.server.html");
        setCounter(r, stats, "CSS", "block.server.css");
        setCounter(r, stats, "JS", "block.server.js");
        setCounter(r, stats, "GIF", "block.server.gif");
        setCounter(r, stats, "PNG", "block.server.png");
        setCounter(r, stats, "JPG", "block.server.jpg");
        setCounter(r, stats, "ICO", "block.server.ico");
        setCounter(r, stats, "SWF", "block.server.swf");
    });
}

void handleCacheServerIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    renderPage(pc, req, res, AssetsViewsCacheserverIndexHTML, [&](PageRecord& r) {
        // Entry totals come from the cache itself; attempts, hits, misses and evictions come from
        // the stats counters.
        CacheFigures figures = c.cacheServ.cacheStats();
        r.set("Count", comma(figures.total));
        r.set("Active", comma(figures.active));
        r.set("Expired", comma(figures.expired));
        setCounter(r, c.stats, "Attempts", "cache.server.attempts");
        setCounter(r, c.stats, "Hits", "cache.server.hits");
        setCounter(r, c.stats, "Misses", "cache.server.misses");
        setCounter(r, c.stats, "Evictions", "cache.server.evictions");
    });
}

}  // namespace sv
