// The admin's page and form handlers: plain functions from request to response, bound to their
// paths in the route table of web_admin.cpp.
#pragma once

namespace sv::http {
// Forward declarations are enough, since every handler takes these only by reference.
struct Request;
struct Response;
}  // namespace sv::http

namespace sv {

// Only referenced through PageContext, so no full definition is needed here.
struct AdminContext;
class CookieStore;

// Every handler below has the same signature, a page context, the request read-only and a response
// to fill, so they share one function type. PageContext owns nothing: it holds references, so it
// must not outlive the AdminContext and CookieStore it was built from.
struct PageContext {
    // Read-only to the handlers; any change a handler makes must go through what this context
    // exposes.
    const AdminContext& ctx;
    // Also const, so a handler that is given only the context can read the cookie store but not
    // call its non-const members.
    const CookieStore& store;
};

// Dashboard and service pages (pages_site.cpp).
void handleRootIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleSiteAbout(const PageContext& pc, const http::Request& req, http::Response& res);
void handleBlockServerIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleCacheServerIndex(const PageContext& pc, const http::Request& req, http::Response& res);

// The dashboard's live data as JSON, and the metrics scrape (pages_insight.cpp).
void handleApiSummary(const PageContext& pc, const http::Request& req, http::Response& res);
void handleMetrics(const PageContext& pc, const http::Request& req, http::Response& res);

// Domain check, list pages and their forms, the manual update (pages_lists.cpp).
void handleDomainCheck(const PageContext& pc, const http::Request& req, http::Response& res);
void handleExceptionsIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleExceptionsNew(const PageContext& pc, const http::Request& req, http::Response& res);
void handleExceptionsCreate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleExceptionsRemove(const PageContext& pc, const http::Request& req, http::Response& res);
void handleCustomBlocklistIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleCustomBlocklistNew(const PageContext& pc, const http::Request& req, http::Response& res);
void handleCustomBlocklistCreate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleCustomBlocklistRemove(const PageContext& pc, const http::Request& req, http::Response& res);
void handleUpdateBlocklist(const PageContext& pc, const http::Request& req, http::Response& res);

// The blocklist sources page and its forms (pages_sources.cpp).
void handleBlocklistSourcesIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleBlocklistSourcesCreate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleBlocklistSourcesRemove(const PageContext& pc, const http::Request& req, http::Response& res);

// The local names page and its forms (pages_localnames.cpp).
void handleLocalNamesIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleLocalRecordCreate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleLocalRecordEdit(const PageContext& pc, const http::Request& req, http::Response& res);
void handleLocalRecordUpdate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleLocalRecordRemove(const PageContext& pc, const http::Request& req, http::Response& res);
void handleLocalZoneCreate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleLocalZoneRemove(const PageContext& pc, const http::Request& req, http::Response& res);
void handleForwarderCreate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleForwarderEdit(const PageContext& pc, const http::Request& req, http::Response& res);
void handleForwarderUpdate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleForwarderRemove(const PageContext& pc, const http::Request& req, http::Response& res);
void handleLocalNamesSettings(const PageContext& pc, const http::Request& req, http::Response& res);
void handleLocalNamesImport(const PageContext& pc, const http::Request& req, http::Response& res);

// The query log page, its live tail, its Block and Allow forms and its exports (pages_querylog.cpp).
void handleQueryLogIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleQueryLogTail(const PageContext& pc, const http::Request& req, http::Response& res);
void handleQueryLogExport(const PageContext& pc, const http::Request& req, http::Response& res);
void handleQueryLogBlock(const PageContext& pc, const http::Request& req, http::Response& res);
void handleQueryLogAllow(const PageContext& pc, const http::Request& req, http::Response& res);
// Histories and the cache contents (pages_history.cpp).
void handleQueryHistory(const PageContext& pc, const http::Request& req, http::Response& res);
void handleBlockedHistory(const PageContext& pc, const http::Request& req, http::Response& res);
void handleRelayedHistory(const PageContext& pc, const http::Request& req, http::Response& res);
void handleErrorHistory(const PageContext& pc, const http::Request& req, http::Response& res);
void handleTimeoutHistory(const PageContext& pc, const http::Request& req, http::Response& res);
void handleRequestsHistory(const PageContext& pc, const http::Request& req, http::Response& res);
void handleCacheHistory(const PageContext& pc, const http::Request& req, http::Response& res);

// The API tokens page (pages_tokens.cpp).
void handleTokensIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleTokensCreate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleTokensRevoke(const PageContext& pc, const http::Request& req, http::Response& res);

// The Backup page: download and restore (pages_backup.cpp); whom this server follows
// (pages_follow.cpp).
void handleBackupIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleBackupDownload(const PageContext& pc, const http::Request& req, http::Response& res);
void handleBackupRestore(const PageContext& pc, const http::Request& req, http::Response& res);
void handleFollowIndex(const PageContext& pc, const http::Request& req, http::Response& res);
void handleFollowUpdate(const PageContext& pc, const http::Request& req, http::Response& res);

// Settings and profile (pages_settings.cpp).
void handleSettingsEdit(const PageContext& pc, const http::Request& req, http::Response& res);
void handleSettingsUpdate(const PageContext& pc, const http::Request& req, http::Response& res);
void handleProfileEdit(const PageContext& pc, const http::Request& req, http::Response& res);
void handleProfileUpdate(const PageContext& pc, const http::Request& req, http::Response& res);

}  // namespace sv
