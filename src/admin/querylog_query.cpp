// The query log's filter, cursor and export answer, shared by its page and the API.
#include "admin/querylog_query.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "admin/form.h"
#include "core/text.h"
#include "http/message.h"
#include "querylog/log_export.h"
#include "querylog/query_log.h"
#include "querylog/record_texts.h"

namespace sv {

// A missing parameter and one that is only form space both come back as "", so readQueryLogQuery
// treats an absent field and a blank one alike and keeps neither.
std::string queryLogParam(const http::Request& req, std::string_view name) {
    std::optional<std::string> v = queryValue(req, name);
    return v ? std::string(trimFormSpace(*v)) : std::string();
}

std::optional<int64_t> parseLocalTime(const std::string& text) {
    std::tm tm{};
    int minutes = 0;
    char rest = 0;
    // Seconds may follow (a browser sends them when the field's step allows); they are ignored,
    // as the page never offered them.
    int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &minutes, &rest);
    // The count says how far sscanf got. Below 5, the date or the hour and minute is missing. At
    // 6, a character follows the minutes, and it is accepted only when it is the ':' that begins
    // seconds; nothing after that ':' is read. A value ending with a letter after the minutes is
    // refused, while one with seconds passes.
    if (n < 5 || (n == 6 && rest != ':')) return std::nullopt;
    // Each field is range-checked before mktime sees it; the day is compared only with 31, not
    // with the length of its month.
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || minutes > 59 ||
        tm.tm_hour < 0 || minutes < 0)
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0, so the form's values are shifted before
    // mktime reads them.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_min = minutes;
    // -1 leaves it to mktime to decide whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime reports failure as -1, and any negative result, including a time before the epoch, is
    // refused.
    if (t < 0) return std::nullopt;
    // Seconds become microseconds, so t = 1000 returns 1,000,000,000.
    return static_cast<int64_t>(t) * 1'000'000;
}

std::optional<int64_t> parseRowKey(std::string_view text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits that fit in int64_t: "12x" stops early, "" and an out-of-range
    // number set ec, and "0" and "-3" fail the v <= 0 test.
    if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
    return v;
}

QueryLogQuery readQueryLogQuery(const http::Request& req) {
    QueryLogQuery out;
    // Fields are read in the array's order, so `given` keeps the form's order whatever order the
    // query string uses.
    for (const char* field : kQueryLogFilterFields) {
        std::string v = queryLogParam(req, field);
        if (!v.empty()) out.given.emplace_back(field, v);
    }
    QueryLogFilter& f = out.filter;
    // Refusing only records the field and the explanation; the loop goes on, so every bad field is
    // reported, not just the first.
    auto refuse = [&](const std::string& field, std::string why) { out.invalid.emplace_back(field, std::move(why)); };
    for (const auto& [field, v] : out.given) {
        std::string_view k = field;
        // The plain text fields are copied unparsed; only verdict, reason kind, type and the two
        // times are checked.
        if (k == "name") f.name = v;
        else if (k == "client") f.client = v;
        else if (k == "group") f.group = v;
        else if (k == "reason") f.reason = v;
        else if (k == "upstream") f.upstream = v;
        else if (k == "verdict") {
            f.verdict = parseVerdict(v);
            if (!f.verdict) refuse(field, "one of blocked, cached, relayed, local, error");
        } else if (k == "reasonkind") {
            f.reasonKind = parseReasonKind(v);
            if (!f.reasonKind) refuse(field, "one of source, list, rule, timeout, failure");
        } else if (k == "type") {
            f.type = parseQueryType(v);
            if (!f.type) refuse(field, "a record type such as AAAA, or its number");
        } else if (k == "from" || k == "to") {
            std::optional<int64_t> t = parseLocalTime(v);
            if (!t) refuse(field, "a local time such as 2026-12-17T08:30");
            (k == "from" ? f.from : f.to) = t.value_or(0);
        }
    }
    return out;
}

bool queryLogNothingKept(const QueryLog& log) {
    std::error_code ec;
    // The error_code overload keeps exists from throwing; a filesystem error makes it return
    // false, so a disabled log whose path cannot be checked also counts as nothing kept.
    return !log.options().enabled && !std::filesystem::exists(log.options().path, ec);
}

void streamQueryLogExport(QueryLog& log, const QueryLogFilter& filter, ExportFormat format, http::Response& res) {
    const bool csv = format == ExportFormat::Csv;
    res.addHeader("Cache-Control", "no-store");
    res.addHeader("Content-Disposition",
                  csv ? "attachment; filename=\"querylog.csv\"" : "attachment; filename=\"querylog.jsonl\"");
    res.setStream(csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8",
                  [&log, filter, format](const http::Response::BodyWriter& write) -> Error {
                      if (queryLogNothingKept(log)) {
                          std::string header;
                          if (format == ExportFormat::Csv) appendCsvHeader(header);
                          // With nothing kept, a CSV export still carries its column header line,
                          // while a JSONL export sends an empty body and an empty Error.
                          return header.empty() ? Error() : write(header);
                      }
                      // Each chunk exportRows produces goes straight to write, and the Error that
                      // write or the export returns is what the stream gets.
                      return log.reader().exportRows(filter, format, [&](std::string_view bytes) { return write(bytes); });
                  });
}

}  // namespace sv
