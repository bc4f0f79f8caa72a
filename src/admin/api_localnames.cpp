// The API's local names: records, local zones, conditional forwarders, the switches and the
// hosts-file import.
#include "admin/admin.h"
#include "admin/api.h"
#include "admin/api_handlers.h"
#include "admin/api_reply.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "core/text.h"
#include "http/message.h"
#include "localnames/local_names_store.h"

namespace sv {
namespace {

using localnames::LocalNamesStore;
using localnames::LocalRecord;

// Sends the 404 itself and returns null; every caller simply returns on null, so nothing else is
// written to the response.
LocalNamesStore* storeOf(const PageContext& pc, http::Response& res) {
    if (!pc.ctx.localNames) sendError(res, 404, "not_available", "Local names are not available");
    return pc.ctx.localNames;
}

// The type goes out as its name from typeName, the same text that makeRecord accepts back in the
// "type" field.
Json recordJson(const LocalRecord& r) {
    return {{"name", r.name}, {"type", localnames::typeName(r.type)}, {"ttl", r.ttl}, {"data", r.data}};
}

// A text field of the body; "" when absent. False (with the answer sent) when it is not a text.
bool textField(const Json& body, const char* name, std::string& out, http::Response& res) {
    // A missing field leaves out unchanged; callers start from "", so deciding whether empty is
    // acceptable is left to makeRecord, makeZone or makeForwarder.
    auto it = body.find(name);
    if (it == body.end()) return true;
    if (!it->is_string()) {
        sendError(res, 422, "invalid", std::string(name) + " must be a text");
        return false;
    }
    out = it->get<std::string>();
    return true;
}

}  // namespace

// Reads one data() snapshot for records, zones, forwarders and switches. The hosts files and the
// problem text come from separate calls to the store.
void apiLocalNamesGet(const PageContext& pc, const ApiRequest&, http::Response& res) {
    LocalNamesStore* store = storeOf(pc, res);
    if (!store) return;
    localnames::LocalNamesData data = store->data();
    Json records = Json::array(), forwarders = Json::array(), files = Json::array();
    for (const LocalRecord& r : data.records) records.push_back(recordJson(r));
    for (const localnames::Forwarder& f : data.forwarders)
        forwarders.push_back({{"domain", f.domain}, {"upstreams", f.entries()}});
    for (const localnames::HostsFileInfo& f : store->hostsFiles())
        files.push_back({{"name", f.name}, {"records", f.records}, {"badPairs", f.badPairs}, {"problems", f.problems}});
    std::string problem = store->problem();
    sendJson(res, 200,
             {{"records", records},
              {"zones", data.zones},
              {"forwarders", forwarders},
              {"publishPtr", data.publishPtr},
              {"answerPrivateReverse", data.answerPrivateReverse},
              {"hostsFiles", files},
              {"problem", problem.empty() ? Json(nullptr) : Json(problem)}});
}

// The record is built from text, the same way the form gives it. A JSON ttl is accepted only as an
// unsigned whole number and is turned into its decimal text, so 300 becomes "300"; -5 or 2.5 gets
// a 422.
void apiLocalRecordAdd(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    LocalNamesStore* store = storeOf(pc, res);
    if (!store) return;
    std::optional<Json> body = jsonBody(req, res);
    if (!body) return;
    std::string name, type, data, ttl;
    if (!textField(*body, "name", name, res) || !textField(*body, "type", type, res) ||
        !textField(*body, "data", data, res))
        return;
    if (auto t = body->find("ttl"); t != body->end()) {
        if (!t->is_number_unsigned()) return sendError(res, 422, "invalid", "ttl must be a whole number of seconds");
        ttl = std::to_string(t->get<uint64_t>());
    }
    // makeRecord does the validation. sendRefusal then turns its message into 404, 409, 422 or 500
    // based on the wording.
    Result<LocalRecord> record = localnames::makeRecord(name, type, ttl, data);
    if (record.error) return sendRefusal(res, record.error);
    if (Error e = store->addRecord(record.value)) return sendRefusal(res, e);
    sendJson(res, 201, recordJson(record.value));
}

// The record to remove is named in the query string. The TTL is passed as empty text, since the
// query carries only name, type and data.
void apiLocalRecordRemove(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    LocalNamesStore* store = storeOf(pc, res);
    if (!store) return;
    std::optional<std::string> name = queryValue(req.http, "name"), type = queryValue(req.http, "type"),
                               data = queryValue(req.http, "data");
    // All three must be present, though each may be empty; an empty value is left for makeRecord
    // to refuse.
    if (!name || !type || !data) return sendError(res, 400, "bad_request", "Name the record: ?name=...&type=...&data=...");
    Result<LocalRecord> record = localnames::makeRecord(*name, *type, "", *data);
    if (record.error) return sendRefusal(res, record.error);
    if (Error e = store->removeRecord(record.value)) return sendRefusal(res, e);
    sendNoContent(res);
}

void apiLocalZoneAdd(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    LocalNamesStore* store = storeOf(pc, res);
    if (!store) return;
    std::optional<Json> body = jsonBody(req, res);
    if (!body) return;
    std::string zone;
    if (!textField(*body, "zone", zone, res)) return;
    // makeZone both checks and normalises, and the stored and returned zone is its value rather
    // than the raw text.
    Result<std::string> made = localnames::makeZone(zone);
    if (made.error) return sendRefusal(res, made.error);
    if (Error e = store->addZone(made.value)) return sendRefusal(res, e);
    sendJson(res, 201, {{"zone", made.value}});
}

void apiLocalZoneRemove(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    LocalNamesStore* store = storeOf(pc, res);
    if (!store) return;
    // The path segment goes through the same makeZone normalising as an added zone, so removing it
    // finds the stored form.
    Result<std::string> zone = localnames::makeZone(req.params.at("zone"));
    if (zone.error) return sendRefusal(res, zone.error);
    if (Error e = store->removeZone(zone.value)) return sendRefusal(res, e);
    sendNoContent(res);
}

void apiForwarderAdd(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    LocalNamesStore* store = storeOf(pc, res);
    if (!store) return;
    std::optional<Json> body = jsonBody(req, res);
    if (!body) return;
    std::string domain, upstreams;
    if (!textField(*body, "domain", domain, res)) return;
    auto list = body->find("upstreams");
    if (list == body->end() || !list->is_array() || list->empty())
        return sendError(res, 422, "invalid", "upstreams must be a list of upstream servers");
    for (const Json& entry : *list) {
        if (!entry.is_string()) return sendError(res, 422, "invalid", "Each upstream server is a text");
        upstreams += (upstreams.empty() ? "" : ", ") + entry.get<std::string>();
    }
    // Unlike makeRecord and makeZone, this builder is a method of the store, and its result is
    // what is added and echoed back.
    Result<localnames::Forwarder> forwarder = store->makeForwarder(domain, upstreams);
    if (forwarder.error) return sendRefusal(res, forwarder.error);
    if (Error e = store->addForwarder(forwarder.value)) return sendRefusal(res, e);
    sendJson(res, 201, {{"domain", forwarder.value.domain}, {"upstreams", forwarder.value.entries()}});
}

void apiForwarderRemove(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    LocalNamesStore* store = storeOf(pc, res);
    if (!store) return;
    // Stored as typed into the form is canonical: lower case, without the final dot.
    Result<std::string> domain = localnames::makeZone(req.params.at("domain"));
    if (domain.error) return sendRefusal(res, domain.error);
    if (Error e = store->removeForwarder(domain.value)) return sendRefusal(res, e);
    sendNoContent(res);
}

// A partial update: both switches start from their current values, and only the keys present are
// overwritten. An empty object re-sends the current pair unchanged.
void apiLocalNamesSwitches(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    LocalNamesStore* store = storeOf(pc, res);
    if (!store) return;
    std::optional<Json> body = jsonBody(req, res);
    if (!body) return;
    localnames::LocalNamesData data = store->data();
    bool publishPtr = data.publishPtr, privateReverse = data.answerPrivateReverse;
    // Any unknown key or non-boolean value ends the request before setSwitches runs, so a bad body
    // changes neither switch.
    for (auto it = body->begin(); it != body->end(); ++it) {
        if (it.key() != "publishPtr" && it.key() != "answerPrivateReverse")
            return sendError(res, 422, "unknown_setting", "There is no local names switch named " + it.key());
        if (!it->is_boolean()) return sendError(res, 422, "invalid", it.key() + " must be true or false");
        (it.key() == "publishPtr" ? publishPtr : privateReverse) = it->get<bool>();
    }
    if (Error e = store->setSwitches(publishPtr, privateReverse)) return sendRefusal(res, e);
    sendJson(res, 200, {{"publishPtr", publishPtr}, {"answerPrivateReverse", privateReverse}});
}

// The body is the raw hosts file, not JSON. As with jsonBody, only the media type before ';'
// counts, so "text/plain; charset=utf-8" is accepted.
void apiLocalNamesImport(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    LocalNamesStore* store = storeOf(pc, res);
    if (!store) return;
    std::string type = lowerAscii(req.http.headerValue("Content-Type"));
    if (trimSpace(std::string_view(type).substr(0, type.find(';'))) != "text/plain")
        return sendError(res, 415, "unsupported_media_type", "Send the hosts file as text/plain");
    // The summary gives how many entries were added and how many were already defined; failures go
    // through sendRefusal like the other store calls.
    Result<localnames::ImportSummary> imported = store->importHosts(req.http.body);
    if (imported.error) return sendRefusal(res, imported.error);
    sendJson(res, 200, {{"added", imported.value.added}, {"alreadyDefined", imported.value.alreadyDefined}});
}

}  // namespace sv
