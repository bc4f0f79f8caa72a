// The API's figures, the filtering switch, the settings and the update status.
#include <chrono>
#include <optional>

#include "activity/history.h"
#include "activity/stats.h"
#include "admin/admin.h"
#include "admin/api.h"
#include "admin/api_handlers.h"
#include "admin/api_reply.h"
#include "admin/handlers.h"
#include "config/config.h"
#include "dns/answer_cache.h"
#include "follow/follower.h"
#include "http/message.h"
#include "lists/lists.h"
#include "state/blocklist_sources.h"
#include "state/settings.h"
#include "state/status.h"

namespace sv {
namespace {

// Casts the duration since the clock's epoch to whole seconds; duration_cast truncates toward
// zero, so any part of a second is dropped.
int64_t unixSeconds(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Passes absence through, so timeJson gets nullopt for a time that was never set instead of a
// converted epoch value.
std::optional<int64_t> unixSeconds(const std::optional<TimePoint>& t) {
    if (!t) return std::nullopt;
    return unixSeconds(*t);
}

// The switches by the names the settings page and the settings file's text form use.
struct Switch {
    const char* name;
    // A pointer to member: settingsJson reads each switch and apiSettingsPatch writes it through
    // `settings.*field`, so a single table entry serves both.
    std::atomic<bool> Settings::*field;
};

// Each name is both a key in the settings reply and the only accepted spelling in a PATCH body. A
// switch left out of this table is neither reported nor settable, and a PATCH naming it gets
// unknown_setting.
constexpr Switch kSwitches[] = {
    {"SorvantaServerEnabled", &Settings::FilteringEnabled},
    {"BlockServerEnabled", &Settings::BlockServerEnabled},
    {"CacheServerEnabled", &Settings::CacheServerEnabled},
    {"EnableBlocklist", &Settings::EnableBlocklist},
    {"TraverseBlocklistSubdomains", &Settings::TraverseBlocklistSubdomains},
    {"TraverseCustomBlocklistSubdomains", &Settings::TraverseCustomBlocklistSubdomains},
    {"TraverseExternalBlocklistSubdomains", &Settings::TraverseExternalBlocklistSubdomains},
    {"TraverseExceptionsSubdomains", &Settings::TraverseExceptionsSubdomains},
    {"TraverseExternalExceptionsSubdomains", &Settings::TraverseExternalExceptionsSubdomains},
    {"ShowRequestQuerystring", &Settings::ShowRequestQuerystring},
};

// The upper bound apiSettingsPatch enforces for HistoryLimit. The error text there spells out 1000
// by hand, so both must change together.
constexpr int64_t kMaxHistoryLimit = 1000;

Json settingsJson(const Settings& settings) {
    // Holds the read lock across every load, so the reply cannot mix values from before and after
    // a concurrent PATCH, which takes the write lock.
    auto lock = settings.RLock();
    Json out = Json::object();
    for (const Switch& s : kSwitches) out[s.name] = (settings.*s.field).load();
    out["HistoryLimit"] = settings.HistoryLimit.load();
    return out;
}

Json followJson(const follow::Follower* follower) {
    // Without a follower only "following": false is sent. The other keys are absent, not null.
    if (!follower) return {{"following", false}};
    follow::FollowStatus s = follower->status();
    Json out = {{"following", s.following},
                {"primary", s.following ? Json(s.primary) : Json(nullptr)},
                {"interval", s.interval},
                {"lastSync", timeJson(unixSeconds(s.lastSync))},
                {"lastChange", timeJson(unixSeconds(s.lastChange))},
                {"lastError", s.lastError.empty() ? Json(nullptr) : Json(s.lastError)},
                {"lastErrorAt", timeJson(unixSeconds(s.lastErrorTime))},
                {"nextAttempt", timeJson(unixSeconds(s.nextAttempt))}};
    return out;
}

// Saves the settings; false when the file could not be written (the change is live already).
bool saveSettings(const AdminContext& c, http::Response& res) {
    if (Error e = c.settings.Save()) {
        sendError(res, 500, "save_failed", "The change is live, but the settings could not be saved: " + e.message());
        return false;
    }
    return true;
}

}  // namespace

// The exported name for followJson, which lives in the anonymous namespace and is otherwise
// private to this file.
Json followStatusJson(const follow::Follower* follower) { return followJson(follower); }

void apiSummary(const PageContext& pc, const ApiRequest&, http::Response& res) {
    const AdminContext& c = pc.ctx;
    CacheFigures cache = c.cacheServ.cacheStats();
    TimePoint now = Clock::now();
    Json out = {
        {"version", Version},
        {"filtering", c.settings.FilteringEnabled.load()},
        {"startedAt", unixSeconds(c.status.StartedTime())},
        {"uptimeSeconds", std::max<int64_t>(0, unixSeconds(now) - unixSeconds(c.status.StartedTime()))},
        {"lists",
         {{"blocklist", c.lists.blocklist.Count()},
          {"customBlocklist", c.lists.customBlocklist.Count()},
          {"externalBlocklist", c.lists.externalBlocklist.Count()},
          {"exceptions", c.lists.exceptions.Count()},
          {"externalExceptions", c.lists.externalExceptions.Count()}}},
        {"queries",
         {{"total", c.stats.Get("Queries")},
          {"blocked", c.stats.Get("BlockedQueries")},
          {"relayed", c.stats.Get("RelayedQueries")},
          {"errors", c.stats.Get("QueryErrors")},
          {"timeouts", c.stats.Get("RelayedQueryTimeouts")}}},
        {"cache",
         {{"entries", cache.total},
          {"active", cache.active},
          {"expired", cache.expired},
          {"hits", c.stats.Get("cache.server.hits")},
          {"misses", c.stats.Get("cache.server.misses")}}},
        {"blockServerRequests", c.stats.Get("block.server.requests")},
        {"blocklistUpdated", unixSeconds(c.status.BlocklistUpdated())},
        {"follow", followJson(c.follower)},
    };
    sendJson(res, 200, out);
}

void apiFilteringGet(const PageContext& pc, const ApiRequest&, http::Response& res) {
    sendJson(res, 200, {{"enabled", pc.ctx.settings.FilteringEnabled.load()}});
}

void apiFilteringSet(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    // On an empty optional the handler returns at once and adds nothing to the response.
    std::optional<Json> body = jsonBody(req, res);
    if (!body) return;
    auto enabled = body->find("enabled");
    // Only a JSON boolean passes. The string "true" or the number 1 gets a 422, and so does a
    // missing key.
    if (enabled == body->end() || !enabled->is_boolean())
        return sendError(res, 422, "invalid", "Send {\"enabled\": true} or {\"enabled\": false}");
    {
        // Takes the write lock, the counterpart of the read lock in settingsJson.
        auto lock = pc.ctx.settings.Lock();
        pc.ctx.settings.FilteringEnabled = enabled->get<bool>();
    }
    // When saving fails, the 500 from saveSettings is the whole reply, although the new value is
    // already live in memory.
    if (!saveSettings(pc.ctx, res)) return;
    sendJson(res, 200, {{"enabled", pc.ctx.settings.FilteringEnabled.load()}});
}

void apiSettingsGet(const PageContext& pc, const ApiRequest&, http::Response& res) {
    sendJson(res, 200, settingsJson(pc.ctx.settings));
}

void apiSettingsPatch(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    std::optional<Json> body = jsonBody(req, res);
    if (!body) return;
    // Everything is checked before anything changes.
    std::optional<int64_t> limit;
    // First pass, validation only. Any bad key returns before a single setting changes, so
    // {"EnableBlocklist": true, "Foo": 1} changes nothing. HistoryLimit must be an integer from 0
    // to 1000: 1500 and 2.5 are both refused with 422.
    for (auto it = body->begin(); it != body->end(); ++it) {
        if (it.key() == "HistoryLimit") {
            if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > kMaxHistoryLimit)
                return sendError(res, 422, "invalid", "HistoryLimit must be a whole number from 0 to 1000");
            limit = it->get<int64_t>();
            continue;
        }
        bool known = false;
        for (const Switch& s : kSwitches) known |= it.key() == s.name;
        if (!known) return sendError(res, 422, "unknown_setting", "There is no setting named " + it.key());
        if (!it->is_boolean()) return sendError(res, 422, "invalid", it.key() + " must be true or false");
    }
    Settings& settings = pc.ctx.settings;
    {
        auto lock = settings.Lock();
        // Second pass, under the write lock. Switches missing from the body keep their values. An
        // empty body {} changes nothing, but it is still saved and answered with the full
        // settings.
        for (const Switch& s : kSwitches)
            if (auto v = body->find(s.name); v != body->end()) settings.*s.field = v->get<bool>();
        if (limit) settings.HistoryLimit = *limit;
    }
    // The histories are resized only when a limit was sent, after the lock is released and before
    // the save.
    if (limit) setHistoryLimit(pc.ctx.histories, *limit);
    if (!saveSettings(pc.ctx, res)) return;
    sendJson(res, 200, settingsJson(settings));
}

void apiUpdateStatus(const PageContext& pc, const ApiRequest&, http::Response& res) {
    const AdminContext& c = pc.ctx;
    std::optional<UpdateRun> run = c.status.LastUpdateRun();
    // lastRun is null when no update run has been recorded yet.
    Json lastRun = run ? Json{{"ended", unixSeconds(run->ended)}, {"succeeded", run->succeeded}} : Json(nullptr);
    Json out = {
        {"blocklistDomains", c.lists.blocklist.Count()},
        {"blocklistUpdated", unixSeconds(c.status.BlocklistUpdated())},
        {"lastSuccessfulUpdate", timeJson(unixSeconds(c.status.LastSuccessfulUpdate()))},
        {"lastRun", lastRun},
        {"sources", c.sources ? c.sources->List().size() : 0},
    };
    sendJson(res, 200, out);
}

}  // namespace sv
