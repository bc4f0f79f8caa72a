// The API's backup download, restore upload and follow setting.
#include "admin/admin.h"
#include "admin/api.h"
#include "admin/api_handlers.h"
#include "admin/api_reply.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "backup/backups.h"
#include "core/log.h"
#include "core/text.h"
#include "follow/follower.h"
#include "http/message.h"

namespace sv {
namespace {

// Writes the 404 itself before returning false, so each caller only has to return.
bool backupsAvailable(const AdminContext& c, http::Response& res) {
    if (c.backups) return true;
    sendError(res, 404, "not_available", "Backups are not available");
    return false;
}

// The status of a refused restore and its code.
void sendRestoreRefusal(http::Response& res, const backup::RestoreResult& r) {
    using R = backup::RestoreRefusal;
    // Damaged, too-new and invalid archives get 422 and a restore already running gets 409; any
    // other refusal, including ones not listed here, falls to 500.
    switch (r.refusal) {
        case R::Damaged: return sendError(res, 422, "backup_damaged", r.error.message());
        case R::TooNew: return sendError(res, 422, "backup_too_new", r.error.message());
        case R::Invalid: return sendError(res, 422, "backup_invalid", r.error.message());
        case R::Busy: return sendError(res, 409, "restore_in_progress", r.error.message());
        default: return sendError(res, 500, "restore_failed", r.error.message());
    }
}

}  // namespace

std::string backupFileName(TimePoint now) { return "sorvanta-backup-" + backup::utcStamp(now) + ".tar.gz"; }

Json restoreReportJson(const backup::RestoreReport& report) {
    // find_last_of returns npos when there is no '/', and npos + 1 wraps to 0, so the whole path
    // is kept. For example "/a/b/auto.tar.gz" gives "auto.tar.gz", and an empty path gives "",
    // which is sent as null.
    std::string automatic = report.automaticBackup.substr(report.automaticBackup.find_last_of('/') + 1);
    return {{"restored", report.restored},
            {"unchanged", report.unchanged},
            {"skipped", report.skipped},
            {"configurationChanged", report.configurationChanged},
            {"automaticBackup", automatic.empty() ? Json(nullptr) : Json(automatic)}};
}

void apiBackup(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    if (!backupsAvailable(c, res)) return;
    std::optional<std::string> secrets = queryValue(req.http, "secrets");
    // Only the exact, case-sensitive texts "true", "1" and "on" ask for secrets; an absent or
    // other value means a backup without them.
    bool withSecrets = secrets && (*secrets == "true" || *secrets == "1" || *secrets == "on");
    // This check comes before the If-None-Match shortcut, so a read-only token cannot even compare
    // tags of the archive with secrets.
    if (withSecrets && req.scope == TokenScope::ReadOnly)
        return sendError(res, 403, "read_only_token", "A read-only token cannot take the secrets");
    // An unchanged primary costs its follower this much: the digests, no archive.
    std::string condition = req.http.headerValue("If-None-Match");
    // If reading the tag fails, the request does not fail here; it falls through to building and
    // sending the full archive.
    if (!condition.empty()) {
        Result<std::string> tag = c.backups->tag(withSecrets);
        if (!tag.error && condition == tag.value) {
            log::debug("Backup unchanged since the copy asked about (304)");
            res.status = 304;
            res.addHeader("ETag", tag.value);
            res.addHeader("Cache-Control", "no-store");
            return;
        }
    }
    // The same instant is used for the archive and for the download's file name, so the two agree.
    TimePoint now = Clock::now();
    Result<backup::BackupArchive> archive = c.backups->make(withSecrets, now);
    if (archive.error) {
        log::errorf("Backup: %s", archive.error);
        return sendError(res, 500, "backup_failed", archive.error.message());
    }
    res.status = 200;
    res.addHeader("ETag", archive.value.etag);
    res.addHeader("Cache-Control", "no-store");
    res.addHeader("Content-Disposition", "attachment; filename=\"" + backupFileName(now) + "\"");
    res.setContent(archive.value.bytes, "application/gzip");
}

void apiRestore(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    const AdminContext& c = pc.ctx;
    if (!backupsAvailable(c, res)) return;
    std::string type = lowerAscii(req.http.headerValue("Content-Type"));
    // Parameters after ';' are cut and the rest is trimmed, so "Application/GZIP; x=y" becomes
    // "application/gzip". With no ';', find returns npos and substr keeps the whole value.
    std::string_view media = trimSpace(std::string_view(type).substr(0, type.find(';')));
    if (media != "application/gzip" && media != "application/octet-stream" && media != "application/x-gzip")
        return sendError(res, 415, "unsupported_media_type", "Send the backup file as application/gzip");
    backup::RestoreResult r = c.backups->restore(req.http.body, backup::RestoreMode::Restore, Clock::now());
    // Any refusal other than None stops the restore and the report is not sent; success is the
    // only way to a 200.
    if (r.refusal != backup::RestoreRefusal::None) {
        log::warnf("Restore refused: %s", r.error);
        return sendRestoreRefusal(res, r);
    }
    log::infof("Restored a backup: %d parts changed", static_cast<int64_t>(r.report.restored.size()));
    sendJson(res, 200, restoreReportJson(r.report));
}

void apiFollowGet(const PageContext& pc, const ApiRequest&, http::Response& res) {
    sendJson(res, 200, followStatusJson(pc.ctx.follower));
}

void apiFollowSet(const PageContext& pc, const ApiRequest& req, http::Response& res) {
    follow::Follower* follower = pc.ctx.follower;
    if (!follower) return sendError(res, 404, "not_available", "Following is not available");
    std::optional<Json> body = jsonBody(req, res);
    if (!body) return;
    // Starts from the current settings, so fields the body leaves out keep their present values.
    follow::FollowSettings next = follower->settings();
    auto primary = body->find("primary"), token = body->find("token"), interval = body->find("interval");
    if (primary == body->end() || !primary->is_string())
        return sendError(res, 422, "invalid", "Send {\"primary\": \"http://host:8053\", \"token\": \"...\"}, or \"\" to stop");
    // Compared before next.primary is overwritten. That order is what lets an omitted token
    // survive when the primary stays the same.
    bool samePrimary = primary->get<std::string>() == next.primary;
    next.primary = primary->get<std::string>();
    if (token != body->end()) {
        if (!token->is_string()) return sendError(res, 422, "invalid", "token must be a text");
        next.token = token->get<std::string>();
    } else if (!samePrimary) {
        next.token.clear();  // a token belongs to its primary
    }
    if (interval != body->end()) {
        if (!interval->is_number_integer()) return sendError(res, 422, "invalid", "interval must be a whole number of seconds");
        next.interval = interval->get<int64_t>();
    }
    // An empty primary means stop following, and then any token is dropped, even one that was
    // sent.
    if (next.primary.empty()) next.token.clear();
    // configure alone judges whether the settings as a whole are acceptable; its refusal is turned
    // into the response by sendRefusal.
    if (Error e = follower->configure(next)) return sendRefusal(res, e);
    sendJson(res, 200, followStatusJson(follower));
}

}  // namespace sv
