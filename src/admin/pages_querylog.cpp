// The query log page: filters, newest-first pages with a key cursor, the live tail's JSON, the
// per-row Block and Allow forms, and the streamed exports.
#include "http/message.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "admin/admin.h"
#include "admin/cookie_store.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "admin/querylog_query.h"
#include "admin/render.h"
#include "admin/reply.h"
#include "assets/assets.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/text.h"
#include "lists/lists.h"
#include "querylog/query_log.h"
#include "querylog/record_texts.h"

namespace sv {

namespace {

using nlohmann::json;

// Rows per index page and per tail reply; a next-page link is built only when the search reports a
// non-zero next key.
constexpr size_t kPageRows = 100;
constexpr std::string_view kInvalidDomain = "Error:  Invalid Domain Format";

// Letters, digits and "-._~" pass unchanged and every other byte becomes "%" plus two uppercase
// hex digits, one byte at a time, so "a b" becomes "a%20b" and each byte of a multi-byte character
// gets its own escape.
std::string percentEncode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

// "name=x&client=y": the filter for links (the next page, the exports, the tail).
std::string filterQuery(const QueryLogQuery& pf) {
    std::string out;
    for (const auto& [field, v] : pf.given) {
        if (!out.empty()) out += '&';
        out += field + "=" + percentEncode(v);
    }
    return out;
}

// "2026-12-17 08:30:05.123", local time.
std::string rowTime(int64_t micros) {
    // Whole seconds go to the local calendar and the milliseconds come from the remainder:
    // 1'500'123'456 micros is second 1500 with ".123".
    LocalTime lt = localTime(static_cast<std::time_t>(micros / 1'000'000));
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                  lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, static_cast<int>(micros / 1000 % 1000));
    return text;
}

// "12.3 ms", "0.4 ms".
std::string durationText(uint32_t micros) {
    // Microseconds are divided by 1000 and printed to one decimal: 12300 gives "12.3 ms" and 400
    // gives "0.4 ms".
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", micros / 1000.0);
    return text;
}

// "blocked (list: Custom Blocklist)", "relayed", "error (timeout: Relay Server Timeout)".
std::string outcomeText(const QueryLogEntry& e) {
    // The parentheses appear only when there is a reason kind or a reason text. The ": " appears
    // only when both the kind's text and the reason are non-empty, so either one alone shows by
    // itself inside them.
    std::string out(verdictText(e.verdict));
    if (e.reasonKind == ReasonKind::None && e.reason.empty()) return out;
    std::string_view kind = reasonKindText(e.reasonKind);
    out += " (";
    out += kind;
    if (!kind.empty() && !e.reason.empty()) out += ": ";
    out += e.reason;
    return out + ")";
}

std::string upstreamText(const QueryLogEntry& e) {
    // With no upstream the result is an empty string, not a bare transport in parentheses.
    if (e.upstream.empty()) return {};
    return e.upstream + " (" + std::string(transportText(e.transport)) + ")";
}

// The tail's JSON form of a row. It carries verdict and class, which the page row leaves out, and
// it lacks the page row's encoded parameters and Blocked flag.
json rowJson(const QueryLogEntry& e) {
    return {{"id", e.id},
            {"time", rowTime(e.time)},
            {"client", e.clientAddress},
            {"clientName", e.clientName},
            {"group", e.group},
            {"name", e.name},
            {"type", typeMnemonic(e.type)},
            {"class", classMnemonic(e.cls)},
            {"verdict", verdictText(e.verdict)},
            {"outcome", outcomeText(e)},
            {"upstream", upstreamText(e)},
            {"rcode", rcodeMnemonic(e.rcode)},
            {"answer", e.answer},
            {"duration", durationText(e.duration)},
            {"protocol", protocolText(e.protocol)}};
}

// The page's form of a row. NameParam and ClientParam are percent-encoded copies of the name and
// client address, while Name and Client keep the raw text.
PageRecord rowRecord(const QueryLogEntry& e) {
    PageRecord r;
    r.set("Id", std::to_string(e.id));
    r.set("Time", rowTime(e.time));
    r.set("Client", e.clientAddress);
    if (!e.clientName.empty()) r.set("ClientName", e.clientName);  // any string opens a section
    r.set("Group", e.group);
    r.set("Name", e.name);
    r.set("NameParam", percentEncode(e.name));
    r.set("ClientParam", percentEncode(e.clientAddress));
    r.set("Type", typeMnemonic(e.type));
    r.set("Outcome", outcomeText(e));
    // A bool that is true only for blocked rows.
    r.set("Blocked", e.verdict == Verdict::Blocked);
    r.set("Upstream", upstreamText(e));
    r.set("Rcode", rcodeMnemonic(e.rcode));
    r.set("Answer", e.answer);
    r.set("Duration", durationText(e.duration));
    r.set("Protocol", std::string(protocolText(e.protocol)));
    return r;
}

// Builds an option list in the given order, marking an option Selected when it equals chosen; a
// chosen value outside the list marks none. Callers lower-case chosen, so "Blocked" selects
// "blocked".
PageRecord options(std::initializer_list<std::string_view> values, const std::string& chosen) {
    PageRecord list{PageRecord::type::list};
    for (std::string_view v : values) {
        PageRecord o;
        o.set("Value", std::string(v));
        o.set("Selected", v == chosen);
        list.push_back(o);
    }
    return list;
}

std::string given(const QueryLogQuery& pf, std::string_view field) {
    // The first entry for the field wins. An absent field and a field given empty both yield "".
    for (const auto& [k, v] : pf.given)
        if (k == field) return v;
    return {};
}

// The filter to return to after a Block or Allow: only the characters filterQuery writes, so
// nothing from the form can reach the Location header but a query string of our own shape.
std::string backQuery(const http::Request& req) {
    std::string back = formValue(req, "back");
    // One character outside letters, digits and "-._~%=&" discards the whole value, so a value
    // with a "?" or a line break sends the user back to the unfiltered page rather than keeping
    // part of it.
    for (char ch : back) {
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || std::string_view("-._~%=&").find(ch) != std::string_view::npos))
            return {};
    }
    return back;
}

// Adds the row's name to `list` as its own page's form does, then returns to the query log.
// "For the client's group" comes with client groups: the form already carries the row's group.
void addFromRow(Store& list, std::string_view created, std::string_view saveFailed, const PageContext& pc,
                const http::Request& req, http::Response& res) {
    // A list change from a row is a form's POST only: a link or an image cannot make one.
    if (req.method != "POST") return plainError(res, 405, "Method Not Allowed");
    // The target is worked out before the add, so the failure and success redirects both return to
    // the same filtered page. Example: back "name=x" gives "/querylog?name=x".
    std::string back = backQuery(req);
    std::string target = back.empty() ? "/querylog" : "/querylog?" + back;
    // The domain is lower-cased and trimmed of form space before validation, so " Ads.Example.COM
    // " is added in lowercase without the spaces.
    std::string domain(trimFormSpace(lowerAscii(formValue(req, "domain"))));
    // A non-empty result from Add is treated as a rejected name: the flash is the invalid-domain
    // text and no save is tried.
    if (domain.empty() || list.Add(domain, domainRegex)) return flashAndRedirect(pc.store, res, req, kInvalidDomain, target);
    std::string_view message = created;
    // A failed save is logged with the list's file name and switches the flash to the save-failure
    // text; the redirect target stays the same.
    if (Error err = list.Save()) {
        log::error("Saving ", list.filename(), ": ", err.message());
        message = saveFailed;
    }
    flashAndRedirect(pc.store, res, req, message, target);
}

}  // namespace

void handleQueryLogIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    QueryLog* log = pc.ctx.queryLog;
    QueryLogQuery pf = readQueryLogQuery(req);
    // A missing or unreadable "before" becomes 0, which is the newest page.
    int64_t before = parseRowKey(queryLogParam(req, "before")).value_or(0);
    Result<QueryLogPage> page;
    // Switched off, the log keeps no new rows, but what it kept before stays searchable.
    if (log && !queryLogNothingKept(*log)) page = log->reader().search(pf.filter, before, kPageRows);
    res.addHeader("Cache-Control", "no-store");
    renderPage(pc.store, req, res, AssetsViewsQuerylogIndexHTML, [&](PageRecord& r) {
        // Off is set both when there is no log and when logging is disabled, while rows kept from
        // before can still be listed.
        r.set("Off", !log || !log->options().enabled);
        // Each field's value is returned under a capitalised key, such as "name" as FilterName and
        // "from" as FilterFrom, so the form can show the current filter.
        for (const char* field : {"name", "client", "group", "reason", "type", "upstream", "from", "to"}) {
            std::string key = field;
            key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
            r.set("Filter" + key, given(pf, field));
        }
        // Verdict and reasonkind are matched lower-cased against fixed lists, so any other value
        // leaves the option list with nothing selected.
        r.set("Verdicts", options({"blocked", "cached", "relayed", "local", "error"}, lowerAscii(given(pf, "verdict"))));
        r.set("ReasonKinds", options({"source", "list", "rule", "timeout", "failure"}, lowerAscii(given(pf, "reasonkind"))));
        std::string query = filterQuery(pf);
        r.set("FilterQuery", query);
        // Back is the same string, and it goes into the row forms' "back" field. backQuery accepts
        // it because filterQuery writes only the characters backQuery allows.
        r.set("Back", query);
        if (page.error) r.set("SearchError", page.error.message());
        PageRecord rows{PageRecord::type::list};
        for (const QueryLogEntry& e : page.value.rows) rows.push_back(rowRecord(e));
        r.set("Rows", rows);
        r.set("HasRows", !page.value.rows.empty());
        // The id of the first row, which is the newest, or "0" when the page is empty.
        r.set("Newest", std::to_string(page.value.rows.empty() ? 0 : page.value.rows.front().id));
        // Only a request without a usable "before" counts as the first page.
        r.set("FirstPage", before == 0);
        // Example: query "name=x" and next key 4200 give "/querylog?name=x&before=4200"; with no
        // filter the link is "/querylog?before=4200".
        if (page.value.next)
            r.set("NextPage", "/querylog?" + query + (query.empty() ? "" : "&") + "before=" + std::to_string(page.value.next));
    });
}

void handleQueryLogTail(const PageContext& pc, const http::Request& req, http::Response& res) {
    res.addHeader("Cache-Control", "no-store");
    QueryLog* log = pc.ctx.queryLog;
    // Without a log the tail answers with an empty row list, not an error.
    if (!log) return res.setContent(R"({"rows":[]})", "application/json");
    QueryLogQuery pf = readQueryLogQuery(req);
    // A missing or unreadable "after" becomes 0.
    int64_t after = parseRowKey(queryLogParam(req, "after")).value_or(0);
    Result<QueryLogPage> page = log->reader().newer(pf.filter, after, kPageRows);
    // A read failure answers 503 with the error's text.
    if (page.error) return plainError(res, 503, page.error.message());
    json rows = json::array();
    for (const QueryLogEntry& e : page.value.rows) rows.push_back(rowJson(e));
    // The replace handler substitutes U+FFFD for invalid UTF-8 in any field instead of letting
    // dump throw.
    res.setContent(json{{"rows", std::move(rows)}}.dump(-1, ' ', false, json::error_handler_t::replace),
                   "application/json");
}

void handleQueryLogExport(const PageContext& pc, const http::Request& req, http::Response& res) {
    QueryLog* log = pc.ctx.queryLog;
    if (!log) return plainError(res, 404, "The query log is not available");
    std::string format = queryLogParam(req, "format");
    // Only the exact lowercase "csv" and "jsonl" are accepted, so "CSV" gets a 400.
    if (format != "csv" && format != "jsonl") return plainError(res, 400, "format must be csv or jsonl");
    // The export uses the same filter parsing as the page but takes no cursor or row count, and it
    // writes directly into the response.
    streamQueryLogExport(*log, readQueryLogQuery(req).filter, format == "csv" ? ExportFormat::Csv : ExportFormat::JsonLines,
                         res);
}

void handleQueryLogBlock(const PageContext& pc, const http::Request& req, http::Response& res) {
    // Block goes to the custom blocklist and Allow goes to the exceptions; both use addFromRow
    // with their own success and save-failure texts.
    addFromRow(pc.ctx.lists.customBlocklist, "Custom blocklist domain created successfully",
               "Error:  Unable to save custom blocklist", pc, req, res);
}

void handleQueryLogAllow(const PageContext& pc, const http::Request& req, http::Response& res) {
    addFromRow(pc.ctx.lists.exceptions, "Exception created successfully", "Error:  Unable to save exceptions", pc, req,
               res);
}

}  // namespace sv
