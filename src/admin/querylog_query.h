// The query log's requests as the page and the API read them: the filter fields, the row-key
// cursor, and the streamed export answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "querylog/log_search.h"

namespace sv::http {
struct Request;
struct Response;
}  // namespace sv::http

namespace sv {

class QueryLog;

// The filter fields, by their names in the page's form, its links and the API.
inline constexpr const char* kQueryLogFilterFields[] = {"name",   "client", "group", "verdict", "reasonkind",
                                                        "reason", "type",   "upstream", "from", "to"};

// The filter from the query string, with its texts as given and the fields whose value does not
// parse (an unknown verdict, reason kind or type, a time not of the form 2026-12-17T08:30). Such
// a field filters nothing: the page keeps it in the form to be fixed, the API refuses it.
struct QueryLogQuery {
    QueryLogFilter filter;
    std::vector<std::pair<std::string, std::string>> given;  // non-empty fields, in form order
    std::vector<std::pair<std::string, std::string>> invalid;  // field, why
};

QueryLogQuery readQueryLogQuery(const http::Request& req);

// A trimmed query parameter ("" when missing).
std::string queryLogParam(const http::Request& req, std::string_view name);

// A row key as given in a cursor ("before", "after"): a positive integer, else nothing.
std::optional<int64_t> parseRowKey(std::string_view text);

// "2026-12-17T08:30" (a datetime-local field, the server's local time) as microseconds since
// the epoch; nothing when it is not such a time.
std::optional<int64_t> parseLocalTime(const std::string& text);

// Whether the log was switched off before it ever kept a row: it has no file, and searches find
// nothing.
bool queryLogNothingKept(const QueryLog& log);

// The export of `filter` as querylog.csv or querylog.jsonl, streamed: each piece goes out before
// the next is read, so a large export is never held whole, and a client that stops reading stops
// the export.
void streamQueryLogExport(QueryLog& log, const QueryLogFilter& filter, ExportFormat format, http::Response& res);

}  // namespace sv
