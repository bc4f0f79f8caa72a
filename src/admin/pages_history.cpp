// The six history pages and the answer cache's contents.
#include "http/message.h"

#include "activity/history.h"
#include "admin/admin.h"
#include "admin/handlers.h"
#include "admin/render.h"
#include "assets/assets.h"
#include "dns/answer_cache.h"

namespace sv {

namespace {

// Shared by the six history handlers below. `field` is the template key for the list, and the
// stack's limit is shown beside it.
void renderHistory(const PageContext& pc, const http::Request& req, http::Response& res, const AssetEntry& view,
                   const char* field, const Stack& history) {
    renderPage(pc, req, res, view, [&](PageRecord& r) {
        // Entries appear in the order ListStrings returns them.
        r.set(field, textList(history.ListStrings()));
        r.set("HistoryLimit", std::to_string(history.GetLimit()));
    });
}

}  // namespace

// Each handler pairs its own view and template key with one stack from the context's histories.
void handleQueryHistory(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderHistory(pc, req, res, AssetsViewsHistoryQueryHTML, "QueryHistory", pc.ctx.histories.queryHistory);
}

void handleBlockedHistory(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderHistory(pc, req, res, AssetsViewsHistoryBlockedHTML, "BlockedHistory", pc.ctx.histories.blockedHistory);
}

void handleRelayedHistory(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderHistory(pc, req, res, AssetsViewsHistoryRelayedHTML, "RelayedHistory", pc.ctx.histories.relayedHistory);
}

void handleErrorHistory(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderHistory(pc, req, res, AssetsViewsHistoryErrorsHTML, "ErrorHistory", pc.ctx.histories.errorHistory);
}

void handleTimeoutHistory(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderHistory(pc, req, res, AssetsViewsHistoryTimeoutsHTML, "TimeoutHistory", pc.ctx.histories.timeoutHistory);
}

void handleRequestsHistory(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderHistory(pc, req, res, AssetsViewsHistoryRequestsHTML, "RequestHistory", pc.ctx.histories.requestHistory);
}

void handleCacheHistory(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderPage(pc, req, res, AssetsViewsHistoryCacheHTML, [&](PageRecord& r) {
        // One row is built per cached item, in the order cacheItems returns them.
        PageRecord items(PageRecord::type::list);
        for (const CacheItem& item : pc.ctx.cacheServ.cacheItems()) {
            PageRecord row;
            row.set("Domain", item.Domain);
            // Both the plain and the safe form of the domain go to the template, which picks
            // between them.
            row.set("DomainSafe", item.DomainSafe);
            row.set("Expires", item.Expires);
            // An item's several values become one list within its row.
            row.set("Values", textList(item.Values));
            items.push_back(row);
        }
        r.set("Items", items);
    });
}

}  // namespace sv
