// The Backup page: the download (with the secrets only when ticked) and the restore upload.
#include "admin/admin.h"
#include "admin/api_reply.h"
#include "admin/cookie_store.h"
#include "admin/form.h"
#include "admin/handlers.h"
#include "admin/render.h"
#include "assets/assets.h"
#include "backup/backups.h"
#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "http/message.h"

namespace sv {
namespace {

// Every error flash on this page redirects back here.
constexpr std::string_view kBackupPath = "/backup";

// Joins the items with ", ", so {"a","b","c"} gives "a, b, c". An empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// Shared by the index, which passes a null report, and by a successful restore, which passes its
// report so the outcome shows on the usual page.
void renderBackup(const PageContext& pc, const http::Request& req, http::Response& res,
                  const backup::RestoreReport* report) {
    const AdminContext& c = pc.ctx;
    renderPage(pc, req, res, AssetsViewsBackupIndexHTML, [&](PageRecord& r) {
        std::vector<std::string> secrets, automatic;
        // Without a backups service, both lists stay empty, so the secrets and automatic-backups
        // sections stay hidden.
        if (c.backups) {
            for (const backup::BackupPart& p : c.backups->parts().all())
                if (p.secret) secrets.push_back(p.title);
            // Keeps only the text after the last '/'. A path without '/' gives npos + 1, which is
            // 0, so the whole path is kept.
            for (const std::string& path : c.backups->automaticBackups()) automatic.push_back(path.substr(path.find_last_of('/') + 1));
        }
        if (!secrets.empty()) {
            r.set("HasSecrets", true);
            r.set("Secrets", joined(secrets));
        }
        // The folder is shown from the data path even when the backups service is absent.
        r.set("BackupsFolder", joinPath({c.config.dataPath(), "backups"}));
        if (!automatic.empty()) {
            r.set("Automatic", true);
            r.set("AutomaticBackups", textList(automatic));
        }
        if (report) {
            PageRecord rep;
            // Shows "nothing" when no part was restored, so the report line is never blank.
            rep.set("Restored", report->restored.empty() ? std::string("nothing") : joined(report->restored));
            if (!report->unchanged.empty()) rep.set("Unchanged", joined(report->unchanged));
            if (!report->skipped.empty()) rep.set("Skipped", joined(report->skipped));
            if (report->configurationChanged) rep.set("ConfigurationChanged", true);
            r.set("Report", rep);
        }
    });
}

}  // namespace

void handleBackupIndex(const PageContext& pc, const http::Request& req, http::Response& res) {
    renderBackup(pc, req, res, nullptr);
}

void handleBackupDownload(const PageContext& pc, const http::Request& req, http::Response& res) {
    if (!pc.ctx.backups) return flashAndRedirect(pc.store, res, req, "Error:  Backups are not available", kBackupPath);
    // A ticked checkbox is sent as "on". An unticked one is not sent, which means no secrets are
    // included.
    bool withSecrets = formValue(req, "secrets") == "on";
    // The same instant stamps the archive and names the download, so the two agree.
    TimePoint now = Clock::now();
    Result<backup::BackupArchive> archive = pc.ctx.backups->make(withSecrets, now);
    if (archive.error) {
        log::errorf("Backup: %s", archive.error);
        return flashAndRedirect(pc.store, res, req, "Error:  " + archive.error.message(), kBackupPath);
    }
    res.status = 200;
    // no-store keeps the archive, which may hold the secrets, out of caches.
    res.addHeader("Cache-Control", "no-store");
    res.addHeader("Content-Disposition", "attachment; filename=\"" + backupFileName(now) + "\"");
    res.setContent(archive.value.bytes, "application/gzip");
}

void handleBackupRestore(const PageContext& pc, const http::Request& req, http::Response& res) {
    if (!pc.ctx.backups) return flashAndRedirect(pc.store, res, req, "Error:  Backups are not available", kBackupPath);
    const std::string* upload = nullptr;
    // Scans every form part. If several parts are named "backup", the last one wins.
    for (const auto& [name, part] : req.formParts)
        if (name == "backup") upload = &part.content;
    if (!upload || upload->empty())
        return flashAndRedirect(pc.store, res, req, "Error:  Choose a backup file to restore", kBackupPath);
    backup::RestoreResult r = pc.ctx.backups->restore(*upload, backup::RestoreMode::Restore, Clock::now());
    // Any refusal is flashed and redirected; nothing is rendered or changed.
    if (r.refusal != backup::RestoreRefusal::None) {
        log::warnf("Restore refused: %s", r.error);
        return flashAndRedirect(pc.store, res, req, "Error:  " + r.error.message(), kBackupPath);
    }
    log::infof("Restored a backup: %d parts changed", static_cast<int64_t>(r.report.restored.size()));
    renderBackup(pc, req, res, &r.report);
}

}  // namespace sv
