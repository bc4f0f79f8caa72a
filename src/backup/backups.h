// Backups: making the archive of every registered part, and restoring one.
//
// A backup reads each part's files (in the form exportFile gives), lists them with their
// digests in the manifest and packs manifest and files into one gzip-compressed tar file. Never
// in it: the query log and the downloaded blocklist, which the server fetches again.
//
// A restore changes nothing until the whole archive has passed: it is unpacked (a damaged or
// truncated file is refused), the manifest is read (a newer format is refused with its own
// message), every file must match its digest, and every file is written to a staging folder and
// read there by the loader the server itself uses. Then the present state is saved as an
// automatic backup (data/backups/auto-<UTC time>.tar.gz, the newest few kept), every changed
// file replaces the old one by a rename, and the parts that changed are reloaded so the running
// server uses them at once. Should a rename fail midway, the files already replaced get their
// old bytes back. One restore at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_parts.h"
#include "backup/manifest.h"
#include "core/error.h"
#include "core/text.h"

namespace sv::backup {

struct BackupArchive {
    std::string bytes;  // application/gzip
    std::string etag;   // contentTag of its manifest, quoted
};

enum class RestoreMode {
    Restore,  // everything in the archive
    Follow,   // a follower's pull: local-only parts are skipped
};

enum class RestoreRefusal { None, Damaged, TooNew, Invalid, Busy, Failed };

struct RestoreReport {
    std::vector<std::string> restored;   // titles of the parts that changed
    std::vector<std::string> unchanged;  // titles of the parts that were already the same
    std::vector<std::string> skipped;    // "<name>: <why>"
    bool configurationChanged = false;   // takes effect at the next start
    std::string automaticBackup;         // the path of the state saved before, when anything changed
};

struct RestoreResult {
    RestoreRefusal refusal = RestoreRefusal::None;
    Error error;  // the message for the administrator
    RestoreReport report;
};

class Backups {
public:
    static constexpr std::size_t kKeptAutomaticBackups = 5;
    static constexpr std::string_view kConfigurationPart = "config";

    // Automatic backups go to `<dataPath>/backups`; restores stage in `<dataPath>/.restore-*`.
    Backups(BackupParts parts, std::string dataPath);

    const BackupParts& parts() const { return parts_; }

    Result<BackupArchive> make(bool includeSecrets, TimePoint now) const;
    // The ETag make() would give, without packing anything.
    Result<std::string> tag(bool includeSecrets) const;
    RestoreResult restore(std::string_view archive, RestoreMode mode, TimePoint now);

    // The automatic backups, newest first.
    std::vector<std::string> automaticBackups() const;
    // Staging folders left by a restore that was cut short (start-up); their paths.
    std::vector<std::string> removeLeftovers() const;

private:
    struct Collected {
        Manifest manifest;
        std::vector<std::vector<PartFile>> files;  // per manifest part
    };
    Result<Collected> collect(bool includeSecrets) const;
    Result<std::string> saveAutomaticBackup(TimePoint now) const;

    BackupParts parts_;
    std::string dataPath_;
    std::string backupsDir_;
    std::mutex restoreMu_;
};

// The part's files as they are on disk now (none when its file does not exist).
Result<std::vector<PartFile>> readPartFiles(const BackupPart& part);

// "2024-05-01T12:00:00Z" and "20240501T120000Z".
std::string utcText(TimePoint t);
std::string utcStamp(TimePoint t);

}  // namespace sv::backup
