// The JSON API's handlers: plain functions from request to response, bound to their methods and
// paths in the route table of api_router.cpp.
#pragma once

namespace sv::http {
struct Response;
}

namespace sv {

struct PageContext;
struct ApiRequest;

// Figures, filtering, settings and the update status (api_status.cpp).
void apiSummary(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiFilteringGet(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiFilteringSet(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiSettingsGet(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiSettingsPatch(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiUpdateStatus(const PageContext& pc, const ApiRequest& req, http::Response& res);

// The custom blocklist, the exceptions, the domain check and the blocklist sources (api_lists.cpp).
void apiCustomBlocklistList(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiCustomBlocklistAdd(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiCustomBlocklistRemove(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiExceptionsList(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiExceptionsAdd(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiExceptionsRemove(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiDomainCheck(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiSourcesList(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiSourcesAdd(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiSourcesRemove(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiSourcesRefresh(const PageContext& pc, const ApiRequest& req, http::Response& res);

// The query log: searches and exports (api_querylog.cpp).
void apiQueryLogSearch(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiQueryLogExport(const PageContext& pc, const ApiRequest& req, http::Response& res);

// Local names (api_localnames.cpp).
void apiLocalNamesGet(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiLocalRecordAdd(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiLocalRecordRemove(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiLocalZoneAdd(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiLocalZoneRemove(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiForwarderAdd(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiForwarderRemove(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiLocalNamesSwitches(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiLocalNamesImport(const PageContext& pc, const ApiRequest& req, http::Response& res);

// Backup, restore and the follow setting (api_backup.cpp).
void apiBackup(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiRestore(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiFollowGet(const PageContext& pc, const ApiRequest& req, http::Response& res);
void apiFollowSet(const PageContext& pc, const ApiRequest& req, http::Response& res);

}  // namespace sv
