// The API's query log: searches with the page's filters, newest first, paged by row key, and the
// page's streamed exports.
#include <charconv>
#include <optional>

#include "admin/admin.h"
#include "admin/api.h"
#include "admin/api_handlers.h"
#include "admin/api_reply.h"
#include "admin/handlers.h"
#include "admin/querylog_query.h"
#include "http/message.h"
#include "querylog/log_export.h"
#include "querylog/query_log.h"

namespace sv {
namespace {

constexpr size_t kDefaultRows = 100;
constexpr size_t kMaxRows = 1000;

// The query log, or the 404 the page's export answers when there is none.
QueryLog* queryLogOf(const PageContext& pc, http::Response& res) {
    if (!pc.ctx.queryLog) sendError(res, 404, "not_available", "The query log is not available");
    return pc.ctx.queryLog;
}

// The filter, or a 400 naming the first field that does not parse.
std::optional<QueryLogFilter> filterOf(const ApiRequest& req, http::Response& res) {
    QueryLogQuery q = readQueryLogQuery(req.http);
    if (!q.invalid.empty()) {
        const auto& [field, why] = q.invalid.front();
        sendError(res, 400, "invalid_filter", "The filter " + field + " must be " + why);
        return std::nullopt;
    }
    return std::move(q.filter);
}

}  // namespace

void apiQueryLogSearch(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    QueryLog* log = queryLogOf(pc, res);
    if (!log) return;
    std::optional<QueryLogFilter> filter = filterOf(req, res);
    if (!filter) return;
    int64_t before = 0;
    if (std::string cursor = queryLogParam(req.http, "before"); !cursor.empty()) {
        std::optional<int64_t> key = parseRowKey(cursor);
        if (!key)
            return sendError(res, 400, "invalid_cursor", "before must be the next of an earlier page (a row key)");
        before = *key;
    }
    size_t limit = kDefaultRows;
    if (std::string text = queryLogParam(req.http, "limit"); !text.empty()) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
        if (ec != std::errc() || end != text.data() + text.size() || limit < 1 || limit > kMaxRows)
            return sendError(res, 400, "bad_request", "limit must be a number from 1 to " + std::to_string(kMaxRows));
    }
    Result<QueryLogPage> page;
    // Switched off, the log keeps no new rows, but what it kept before stays searchable.
    if (!queryLogNothingKept(*log)) page = log->reader().search(*filter, before, limit);
    if (page.error) return sendError(res, 503, "search_failed", page.error.message());
    // The rows in the JSON lines export's form, plus their keys.
    std::string body = log->options().enabled ? R"({"enabled":true,"rows":[)" : R"({"enabled":false,"rows":[)";
    for (const QueryLogEntry& e : page.value.rows) {
        appendJsonRow(body, e, true);
        body += ',';
    }
    if (!page.value.rows.empty()) body.pop_back();
    body += page.value.next ? R"(],"next":)" + std::to_string(page.value.next) + "}" : R"(],"next":null})";
    res.status = 200;
    res.addHeader("Cache-Control", "no-store");
    res.setContent(std::move(body), "application/json");
}

void apiQueryLogExport(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    QueryLog* log = queryLogOf(pc, res);
    if (!log) return;
    std::string format = queryLogParam(req.http, "format");
    if (format != "csv" && format != "jsonl") return sendError(res, 400, "bad_request", "format must be csv or jsonl");
    std::optional<QueryLogFilter> filter = filterOf(req, res);
    if (!filter) return;
    res.status = 200;
    streamQueryLogExport(*log, *filter, format == "csv" ? ExportFormat::Csv : ExportFormat::JsonLines, res);
}

}  // namespace sv
