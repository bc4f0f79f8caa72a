// The API's custom blocklist, exceptions, domain check and blocklist sources.
#include <algorithm>

#include "admin/admin.h"
#include "admin/api.h"
#include "admin/api_handlers.h"
#include "admin/api_reply.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "core/log.h"
#include "core/text.h"
#include "http/message.h"
#include "lists/lists.h"
#include "state/blocklist_sources.h"
#include "state/status.h"

namespace sv {
namespace {

// A hand-kept list and what its messages call it.
struct EditableList {
    // A reference into the AdminContext's lists rather than a copy, so every add, remove and save
    // goes straight to the list the server uses.
    Store& store;
    // Spliced into messages, as in "ads.example.com is not on the exceptions" or "... the custom
    // blocklist could not be saved".
    std::string_view title;
};

// Both helpers pair a store with its message name, so the list, add and remove code below serves
// the custom blocklist and the exceptions alike.
EditableList customBlocklist(const AdminContext& c) { return {c.lists.customBlocklist, "the custom blocklist"}; }
EditableList exceptions(const AdminContext& c) { return {c.lists.exceptions, "the exceptions"}; }

// As the pages take a domain: lower case, surrounding blanks removed.
std::string domainOf(std::string_view text) { return std::string(trimFormSpace(lowerAscii(text))); }

// Copies the items and sorts them by byte order, so the answer comes out in the same order
// whatever order the store keeps.
void listDomains(const EditableList& list, http::Response& res) {
    std::vector<std::string> domains = list.store.ItemsArray();
    std::sort(domains.begin(), domains.end());
    sendJson(res, 200, {{"domains", domains}});
}

// On failure the 500 has already been sent and false is returned, so callers must stop. The
// in-memory change stays applied, as the message tells the client.
bool saved(const EditableList& list, http::Response& res) {
    if (Error e = list.store.Save()) {
        log::error("Saving ", list.store.filename(), ": ", e.message());
        sendError(res, 500, "save_failed", "The change is live, but " + std::string(list.title) + " could not be saved");
        return false;
    }
    return true;
}

// Body, then the "domain" text, then normalising, the presence test, Add and save. A domain
// already on the list is still saved and answers 200 with "added": false; a new one answers 201.
void addDomain(const EditableList& list, const ApiRequest& req, http::Response& res) {
    std::optional<Json> body = jsonBody(req, res);
    if (!body) return;
    auto field = body->find("domain");
    if (field == body->end() || !field->is_string()) return sendError(res, 422, "invalid", "Send {\"domain\": \"name\"}");
    std::string domain = domainOf(field->get<std::string>());
    // Tested before Add, because after Add it would always be true. For example, "
    // Ads.Example.COM" becomes "ads.example.com"; if that is already listed the answer is 200
    // rather than 201.
    bool present = !domain.empty() && list.store.Contains(domain);
    // A truthy result from Add counts as a rejected format against domainRegex. Checking for empty
    // first keeps "" (such as a body of only blanks) away from Add.
    if (domain.empty() || list.store.Add(domain, domainRegex))
        return sendError(res, 422, "invalid_domain", "Invalid domain format");
    // The save runs even when nothing was added, so a domain already present still gets a 500 if
    // the store cannot be written.
    if (!saved(list, res)) return;
    sendJson(res, present ? 200 : 201, {{"domain", domain}, {"added", !present}});
}

// The path segment is normalised the same way as added domains, so DELETE
// /custom-blocklist/Ads.Example.com removes "ads.example.com".
void removeDomain(const EditableList& list, const ApiRequest& req, http::Response& res) {
    std::string domain = domainOf(req.params.at("domain"));
    // The membership test gives a 404 before anything changes, so Remove and the save only run for
    // a listed domain.
    if (!list.store.Contains(domain))
        return sendError(res, 404, "not_found", domain + " is not on " + std::string(list.title));
    list.store.Remove(domain);
    if (!saved(list, res)) return;
    sendNoContent(res);
}

// A zero timestamp or an empty error text becomes JSON null, so clients can test for null rather
// than for 0 or "".
Json sourceJson(const BlocklistSource& s) {
    return {{"url", s.url},
            {"lastSuccess", s.lastSuccess ? Json(s.lastSuccess) : Json(nullptr)},
            {"names", s.names},
            {"skipped", s.skipped},
            {"lastError", s.lastError.empty() ? Json(nullptr) : Json(s.lastError)},
            {"failingSince", s.failingSince ? Json(s.failingSince) : Json(nullptr)}};
}

// c.sources may be null. The list, add and remove handlers all call this first and return at once
// when it answers 404.
bool sourcesAvailable(const AdminContext& c, http::Response& res) {
    if (c.sources) return true;
    sendError(res, 404, "not_available", "Blocklist sources are not available");
    return false;
}

}  // namespace

void apiCustomBlocklistList(const PageContext& pc, const ApiRequest&, http::Response& res) {
    listDomains(customBlocklist(pc.ctx), res);
}
void apiCustomBlocklistAdd(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    addDomain(customBlocklist(pc.ctx), req, res);
}
void apiCustomBlocklistRemove(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    removeDomain(customBlocklist(pc.ctx), req, res);
}
void apiExceptionsList(const PageContext& pc, const ApiRequest&, http::Response& res) {
    listDomains(exceptions(pc.ctx), res);
}
void apiExceptionsAdd(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    addDomain(exceptions(pc.ctx), req, res);
}
void apiExceptionsRemove(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    removeDomain(exceptions(pc.ctx), req, res);
}

// The domain is used as it appears in the path, with no lower-casing. Each "found" flag is
// computed on its own, so a client sees which lists match even when "blocked" is false or
// filtering is off.
void apiDomainCheck(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    const std::string& domain = req.params.at("domain");
    sendJson(res, 200,
             {{"domain", domain},
              {"blocked", domainBlocked(c.lists, c.settings, domain)},
              {"filtering", c.settings.FilteringEnabled.load()},
              {"found",
               {{"blocklist", blocklistDomainBlocked(c.lists, c.settings, domain)},
                {"customBlocklist", customBlocklistDomainBlocked(c.lists, c.settings, domain)},
                {"externalBlocklist", externalBlocklistDomainBlocked(c.lists, c.settings, domain)},
                {"exceptions", exceptionsFound(c.lists, c.settings, domain)},
                {"externalExceptions", externalExceptionsFound(c.lists, c.settings, domain)}}}});
}

void apiSourcesList(const PageContext& pc, const ApiRequest&, http::Response& res) {
    const AdminContext& c = pc.ctx;
    if (!sourcesAvailable(c, res)) return;
    Json list = Json::array();
    for (const BlocklistSource& s : c.sources->List()) list.push_back(sourceJson(s));
    // Whole seconds since the epoch, or null when no update has succeeded yet.
    std::optional<TimePoint> updated = c.status.LastSuccessfulUpdate();
    Json last = updated ? Json(std::chrono::duration_cast<std::chrono::seconds>(updated->time_since_epoch()).count())
                        : Json(nullptr);
    sendJson(res, 200, {{"sources", list}, {"blocklistDomains", c.lists.blocklist.Count()}, {"lastSuccessfulUpdate", last}});
}

void apiSourcesAdd(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    if (!sourcesAvailable(c, res)) return;
    std::optional<Json> body = jsonBody(req, res);
    if (!body) return;
    auto field = body->find("url");
    if (field == body->end() || !field->is_string()) return sendError(res, 422, "invalid", "Send {\"url\": \"https://...\"}");
    std::string url(trimSpace(field->get<std::string>()));
    if (Error e = validateSourceURL(url)) return sendError(res, 422, "invalid_url", plainMessage(e));
    // Add's errors are split by their text: one starting with "Error:" is a refusal such as a
    // duplicate (409); any other is treated as a failed save (500) and logged.
    if (Error e = c.sources->Add(url)) {
        if (startsWith(e.message(), "Error:")) return sendError(res, 409, "conflict", plainMessage(e));
        log::errorf("Saving blocklist sources: %s", e);
        return sendError(res, 500, "save_failed", "Unable to save blocklist sources");
    }
    // Answers with the stored entry, including its state fields; if no entry matches the trimmed
    // URL, only the URL is sent back.
    for (const BlocklistSource& s : c.sources->List())
        if (s.url == url) return sendJson(res, 201, sourceJson(s));
    sendJson(res, 201, {{"url", url}});
}

// The URL comes from the query string, not the path, because a route "{name}" matches exactly one
// segment and a URL contains slashes.
void apiSourcesRemove(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    if (!sourcesAvailable(c, res)) return;
    std::optional<std::string> url = queryValue(req.http, "url");
    if (!url || url->empty()) return sendError(res, 400, "bad_request", "Name the source: ?url=<its URL>");
    std::vector<BlocklistSource> all = c.sources->List();
    // An exact comparison with the stored URLs: no trimming or case folding, so the query must
    // repeat the URL byte for byte to avoid the 404.
    bool listed = std::any_of(all.begin(), all.end(), [&](const BlocklistSource& s) { return s.url == *url; });
    if (!listed) return sendError(res, 404, "not_found", "No such blocklist source: " + *url);
    if (Error e = c.sources->Remove(*url)) {
        log::errorf("Saving blocklist sources: %s", e);
        return sendError(res, 500, "save_failed", "Unable to save blocklist sources");
    }
    sendNoContent(res);
}

// There is no sourcesAvailable check here. When no updateBlocklist callback is set, the answer is
// still 202 with "started": true.
void apiSourcesRefresh(const PageContext& pc, const ApiRequest&, http::Response& res) {
    // The run goes on by itself; GET /api/v1/update shows how it ended.
    if (pc.ctx.updateBlocklist) pc.ctx.updateBlocklist();
    sendJson(res, 202, {{"started", true}});
}

}  // namespace sv
