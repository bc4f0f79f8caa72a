// Making and restoring backups.
#include "backup/backups.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>

#include "backup/archive.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/file.h"
#include "core/log.h"

namespace sv::backup {
namespace {

namespace fs = std::filesystem;

// Restore staging folders in the data folder start with this prefix, and removeLeftovers deletes
// any that remain.
constexpr std::string_view kStagingPrefix = ".restore-";
// An automatic backup is named "auto-", then utcStamp, then an optional "-n", then ".tar.gz".
constexpr std::string_view kAutomaticPrefix = "auto-";
constexpr std::string_view kArchiveSuffix = ".tar.gz";

// Files that are someone's work in progress or kept-aside damage, never part of the data.
bool dataFileName(std::string_view name) {
    // Refuses dot-files, names ending in '~', and names containing ".tmp-" or ".damaged-".
    return !name.empty() && name.front() != '.' && name.back() != '~' && name.find(".tmp-") == std::string_view::npos &&
           name.find(".damaged-") == std::string_view::npos;
}

// With no separator, find_last_of returns npos, and npos + 1 wraps to 0, which gives the whole
// string.
std::string baseName(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

// An error counts as "not a regular file".
bool regularFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::u8path(path), ec);
}

// Whether `name` can be one of the part's files.
bool belongs(const BackupPart& part, std::string_view name) {
    // A part never holds subfolders. A single-file part accepts only its own file's base name. A
    // folder part uses `accepts`, and takes any data file name when `accepts` is unset.
    if (name.find('/') != std::string_view::npos || !dataFileName(name)) return false;
    if (!part.folder) return name == baseName(part.path);
    return !part.accepts || part.accepts(name);
}

std::string targetOf(const BackupPart& part, const std::string& name) {
    return part.folder ? joinPath({part.path, name}) : part.path;
}

// Compares by name and bytes in any order. The counts must match, and each name in `b` must have
// equal bytes in `a`.
bool sameFiles(const std::vector<PartFile>& a, const std::vector<PartFile>& b) {
    if (a.size() != b.size()) return false;
    std::map<std::string, const std::string*> byName;
    for (const PartFile& f : a) byName[f.name] = &f.bytes;
    for (const PartFile& f : b) {
        auto it = byName.find(f.name);
        if (it == byName.end() || *it->second != f.bytes) return false;
    }
    return true;
}

// Six random bytes give 12 hex characters, so each restore gets its own staging folder name.
Result<std::string> randomSuffix() {
    Result<std::string> r;
    std::string raw(6, '\0');
    if (!crypto::randomBytes(raw.data(), raw.size())) r.error = Error("no random bytes available");
    else r.value = crypto::hex(raw);
    return r;
}

std::tm utcParts(TimePoint t) {
    std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return tm;
}

RestoreResult refused(RestoreRefusal why, Error error) {
    RestoreResult r;
    r.refusal = why;
    r.error = std::move(error);
    return r;
}

// A change of one file, with what was there before for the way back.
struct Step {
    std::string target;
    std::string staged;  // empty: the file is removed
    bool existed = false;
    std::string before;
};

// Puts the old bytes back into the files the steps have changed so far.
void undo(const std::vector<Step>& done) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        Error e = it->existed ? writeFileAtomic(it->target, it->before) : Error();
        if (!it->existed) std::remove(it->target.c_str());
        if (e) log::errorf("Restore: unable to put %s back as it was: %s", it->target, e);
    }
}

}  // namespace

// ISO 8601 UTC with a trailing "Z", for the manifest's creation time.
std::string utcText(TimePoint t) {
    std::tm tm = utcParts(t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The same time without separators, for file names. Its text order is its time order.
std::string utcStamp(TimePoint t) {
    std::tm tm = utcParts(t);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// A folder part whose folder is missing yields an empty list, not an error. A listed file that has
// vanished before it is read is skipped. Any other error fails the read.
Result<std::vector<PartFile>> readPartFiles(const BackupPart& part) {
    Result<std::vector<PartFile>> r;
    std::vector<std::string> names;
    if (part.folder) {
        Result<std::vector<std::string>> listed = listDirectory(part.path);
        if (listed.error) {
            if (!listed.error.is(ErrorKind::NotFound)) r.error = listed.error;
            return r;
        }
        for (const std::string& name : listed.value)
            if (belongs(part, name) && regularFile(joinPath({part.path, name}))) names.push_back(name);
    } else {
        // A single-file part has one candidate name. targetOf reads it from `part.path` itself.
        names.push_back(baseName(part.path));
    }
    for (const std::string& name : names) {
        Result<std::string> bytes = readFile(targetOf(part, name));
        if (bytes.error.is(ErrorKind::NotFound)) continue;
        if (bytes.error) {
            r.error = bytes.error;
            return r;
        }
        r.value.push_back({name, std::move(bytes.value)});
    }
    return r;
}

Backups::Backups(BackupParts parts, std::string dataPath)
    : parts_(std::move(parts)), dataPath_(std::move(dataPath)), backupsDir_(joinPath({dataPath_, "backups"})) {}

// Reads each part, applies exportFile, and records each kept file's name, size and SHA-256 hex in
// the manifest. `manifest.parts[i]` and `files[i]` stay aligned by index, which make depends on.
// Without `includeSecrets`, a secret part is left out entirely, with no manifest entry.
Result<Backups::Collected> Backups::collect(bool includeSecrets) const {
    Result<Collected> r;
    r.value.manifest.version = std::string(Version);
    r.value.manifest.secrets = includeSecrets;
    for (const BackupPart& part : parts_.all()) {
        if (part.secret && !includeSecrets) continue;
        Result<std::vector<PartFile>> files = readPartFiles(part);
        if (files.error) {
            r.error = Error("Unable to read the " + part.title + " for the backup: " + files.error.message());
            return r;
        }
        ManifestPart entry{part.name, {}};
        std::vector<PartFile> kept;
        for (PartFile& f : files.value) {
            if (part.exportFile) {
                Result<std::optional<std::string>> form = part.exportFile(f, includeSecrets);
                if (form.error) {
                    r.error = Error("Unable to prepare the " + part.title + " for the backup: " + form.error.message());
                    return r;
                }
                // When exportFile returns no value, the file is left out of both the manifest and
                // the archive.
                if (!form.value) continue;
                f.bytes = std::move(*form.value);
            }
            entry.files.push_back({f.name, f.bytes.size(), crypto::hex(crypto::sha256(f.bytes))});
            kept.push_back(std::move(f));
        }
        r.value.manifest.parts.push_back(std::move(entry));
        r.value.files.push_back(std::move(kept));
    }
    return r;
}

// Collects exactly as make does, but packs nothing; the manifest's creation time is never set
// here.
Result<std::string> Backups::tag(bool includeSecrets) const {
    Result<std::string> r;
    Result<Collected> c = collect(includeSecrets);
    if (c.error) r.error = std::move(c.error);
    else r.value = contentTag(c.value.manifest);
    return r;
}

// The manifest is the first archive entry, which restore requires. Each part's files follow it as
// "part/file".
Result<BackupArchive> Backups::make(bool includeSecrets, TimePoint now) const {
    Result<BackupArchive> r;
    Result<Collected> c = collect(includeSecrets);
    if (c.error) {
        r.error = std::move(c.error);
        return r;
    }
    c.value.manifest.created = utcText(now);
    std::vector<ArchiveFile> files;
    files.push_back({std::string(kManifestName), encodeManifest(c.value.manifest)});
    for (size_t i = 0; i < c.value.manifest.parts.size(); ++i) {
        for (PartFile& f : c.value.files[i])
            files.push_back({c.value.manifest.parts[i].name + "/" + f.name, std::move(f.bytes)});
    }
    // Every entry's mtime is `now` in whole seconds.
    Result<std::string> packed = writeArchive(files, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    if (packed.error) {
        r.error = Error("Unable to pack the backup: " + packed.error.message());
        return r;
    }
    r.value.bytes = std::move(packed.value);
    r.value.etag = contentTag(c.value.manifest);
    return r;
}

std::vector<std::string> Backups::automaticBackups() const {
    std::vector<std::string> out;
    for (const std::string& name : listDirectory(backupsDir_).value)
        if (startsWith(name, kAutomaticPrefix) && endsWith(name, kArchiveSuffix)) out.push_back(joinPath({backupsDir_, name}));
    // The names carry the UTC time, so their order is their age.
    std::sort(out.rbegin(), out.rend());
    return out;
}

// Removes staging folders left by a restore that did not finish, and returns the paths it actually
// removed.
std::vector<std::string> Backups::removeLeftovers() const {
    std::vector<std::string> removed;
    for (const std::string& name : listDirectory(dataPath_).value) {
        if (!startsWith(name, kStagingPrefix)) continue;
        std::string path = joinPath({dataPath_, name});
        std::error_code ec;
        fs::remove_all(fs::u8path(path), ec);
        if (!ec) removed.push_back(path);
    }
    return removed;
}

// Always includes the secrets. After writing, it keeps only the newest kKeptAutomaticBackups
// files, the new one included.
Result<std::string> Backups::saveAutomaticBackup(TimePoint now) const {
    Result<std::string> r;
    Result<BackupArchive> archive = make(true, now);
    if (archive.error) {
        r.error = std::move(archive.error);
        return r;
    }
    std::error_code ec;
    fs::create_directories(fs::u8path(backupsDir_), ec);
    if (ec) {
        r.error = Error("mkdir " + backupsDir_ + ": " + ec.message());
        return r;
    }
    std::string path = joinPath({backupsDir_, std::string(kAutomaticPrefix) + utcStamp(now) + std::string(kArchiveSuffix)});
    // While statPath succeeds for the candidate name, it tries "-2", "-3" and so on, so two
    // backups made in the same second do not overwrite each other.
    for (int n = 2; !statPath(path); ++n)
        path = joinPath({backupsDir_, std::string(kAutomaticPrefix) + utcStamp(now) + "-" + std::to_string(n) +
                                          std::string(kArchiveSuffix)});
    // It holds the secrets too (the key, the token hashes): for this machine's account only.
    if (Error e = writeFileAtomic(path, archive.value.bytes, 0600)) {
        r.error = e;
        return r;
    }
    (void)restrictToOwner(path);
    std::vector<std::string> all = automaticBackups();
    // The list is newest first, so every entry from index kKeptAutomaticBackups onwards is older
    // than the ones kept.
    for (size_t i = kKeptAutomaticBackups; i < all.size(); ++i) std::remove(all[i].c_str());
    r.value = path;
    return r;
}

// try_to_lock refuses a second restore at once instead of waiting. Steps 1 to 3 change no data
// file, and step 5 undoes its own changes if any move fails.
RestoreResult Backups::restore(std::string_view archive, RestoreMode mode, TimePoint now) {
    std::unique_lock lock(restoreMu_, std::try_to_lock);
    if (!lock.owns_lock()) return refused(RestoreRefusal::Busy, Error("A restore is already in progress"));

    // 1. The whole archive, checked against its manifest.
    Result<std::vector<ArchiveFile>> files = readArchive(archive);
    if (files.error) return refused(RestoreRefusal::Damaged, Error(files.error.message() + "; nothing was changed"));
    // The manifest must be the archive's first entry.
    if (files.value.empty() || files.value.front().name != kManifestName)
        return refused(RestoreRefusal::Damaged, Error("This is not a Sorvanta backup: it has no manifest; nothing was changed"));
    ManifestRead read = decodeManifest(files.value.front().bytes);
    // A manifest from a newer version is passed on with its own error, unchanged.
    if (read.tooNew) return refused(RestoreRefusal::TooNew, read.error);
    if (read.error) return refused(RestoreRefusal::Damaged, Error(read.error.message() + "; nothing was changed"));
    std::map<std::string, std::string*> contents;
    // The map points into `files.value`, and stage 2 moves bytes out through these pointers.
    for (size_t i = 1; i < files.value.size(); ++i) contents[files.value[i].name] = &files.value[i].bytes;
    size_t listed = 0;
    for (const ManifestPart& p : read.manifest.parts) {
        for (const ManifestFile& f : p.files) {
            auto it = contents.find(p.name + "/" + f.name);
            if (it == contents.end())
                return refused(RestoreRefusal::Damaged,
                               Error("The backup archive is damaged: " + p.name + "/" + f.name + " is missing; nothing was changed"));
            // Both the size and the SHA-256 hex must match the manifest.
            if (it->second->size() != f.size || crypto::hex(crypto::sha256(*it->second)) != f.sha256)
                return refused(RestoreRefusal::Damaged, Error("The backup archive is damaged: " + p.name + "/" + f.name +
                                                              " does not match its checksum; nothing was changed"));
            ++listed;
        }
    }
    // readTar refuses repeated names, and every listed file was found above. So a count that
    // differs from `contents` means there are unlisted extras.
    if (listed != contents.size())
        return refused(RestoreRefusal::Damaged,
                       Error("The backup archive is damaged: it holds files its manifest does not list; nothing was changed"));

    // 2. What each known part is to become.
    struct Change {
        const BackupPart* part;
        std::vector<PartFile> wanted, present;
    };
    std::vector<Change> changes;
    RestoreResult result;
    for (const ManifestPart& p : read.manifest.parts) {
        // Parts this version does not know are reported as skipped, not refused.
        const BackupPart* part = parts_.find(p.name);
        if (!part) {
            result.report.skipped.push_back(p.name + ": not known to this version");
            continue;
        }
        if (mode == RestoreMode::Follow && part->localOnly) {
            result.report.skipped.push_back(p.name + ": kept local on a follower");
            continue;
        }
        Change change{part, {}, {}};
        for (const ManifestFile& f : p.files) {
            if (!belongs(*part, f.name))
                return refused(RestoreRefusal::Invalid, Error("The backup's " + part->title + " holds an unexpected file \"" +
                                                              f.name + "\"; nothing was changed"));
            // The entry is certain to exist because stage 1 found it. Its bytes are moved out, not
            // copied.
            change.wanted.push_back({f.name, std::move(*contents[p.name + "/" + f.name])});
        }
        // An empty part with keepWhenAbsent leaves the present files as they are.
        if (change.wanted.empty() && part->keepWhenAbsent) {
            result.report.unchanged.push_back(part->title);
            continue;
        }
        if (part->adapt) {
            Incoming how{mode == RestoreMode::Follow, read.manifest.secrets};
            Result<std::vector<PartFile>> form = part->adapt(std::move(change.wanted), how);
            if (form.error)
                return refused(RestoreRefusal::Invalid, Error("The backup's " + part->title + " cannot be used here: " +
                                                              form.error.message() + "; nothing was changed"));
            change.wanted = std::move(form.value);
        }
        Result<std::vector<PartFile>> present = readPartFiles(*part);
        if (present.error) return refused(RestoreRefusal::Failed, Error("Unable to read the present " + part->title + ": " +
                                                                        present.error.message() + "; nothing was changed"));
        change.present = std::move(present.value);
        // Compared in the form a backup holds: what only this machine keeps (fetch state, last
        // use) is no change.
        std::vector<PartFile> comparable;
        for (const PartFile& f : change.present) {
            if (!part->exportFile) {
                comparable.push_back(f);
                continue;
            }
            // Exported with secrets. A file whose export fails or yields nothing is left out of
            // the comparison, so the part counts as changed.
            Result<std::optional<std::string>> form = part->exportFile(f, true);
            if (!form.error && form.value) comparable.push_back({f.name, std::move(*form.value)});
        }
        // An unchanged part is neither staged, replaced nor reloaded.
        if (sameFiles(change.wanted, comparable)) {
            result.report.unchanged.push_back(part->title);
            continue;
        }
        changes.push_back(std::move(change));
    }
    // With no changes, the restore makes no staging folder and no automatic backup.
    if (changes.empty()) return result;

    // 3. Every changed file staged and read by its own loader.
    Result<std::string> suffix = randomSuffix();
    if (suffix.error) return refused(RestoreRefusal::Failed, Error("Unable to restore: " + suffix.error.message()));
    // From here on, StagingFolder's destructor removes the staging folder on every return.
    const std::string staging = joinPath({dataPath_, std::string(kStagingPrefix) + suffix.value});
    struct StagingFolder {
        std::string path;
        ~StagingFolder() {
            std::error_code ec;
            fs::remove_all(fs::u8path(path), ec);
        }
    } cleanup{staging};
    std::vector<Step> steps;
    for (const Change& c : changes) {
        std::string folder = joinPath({staging, c.part->name});
        std::error_code ec;
        fs::create_directories(fs::u8path(folder), ec);
        if (ec) return refused(RestoreRefusal::Failed, Error("Unable to restore: mkdir " + folder + ": " + ec.message()));
        for (const PartFile& f : c.wanted) {
            std::string staged = joinPath({folder, f.name});
            // Owner-only parts are staged with mode 0600 from the start.
            if (Error e = writeFileAtomic(staged, f.bytes, c.part->ownerOnly ? 0600 : 0666))
                return refused(RestoreRefusal::Failed, Error("Unable to restore: " + e.message() + "; nothing was changed"));
            if (c.part->validate) {
                // The part's own loader reads the staged copy. The first refusal ends the restore
                // before any data file is touched.
                if (Error e = c.part->validate(staged, f.bytes))
                    return refused(RestoreRefusal::Invalid, Error("The backup's " + c.part->title + " (" + f.name +
                                                                  ") cannot be read: " + e.message() +
                                                                  "; nothing was changed"));
            }
            Step step{targetOf(*c.part, f.name), staged, false, {}};
            for (const PartFile& old : c.present)
                if (old.name == f.name) step.existed = true, step.before = old.bytes;
            steps.push_back(std::move(step));
        }
        // Present files that the archive does not hold become removal steps, marked by an empty
        // `staged`.
        for (const PartFile& old : c.present) {
            bool kept = std::any_of(c.wanted.begin(), c.wanted.end(), [&](const PartFile& f) { return f.name == old.name; });
            if (!kept) steps.push_back({targetOf(*c.part, old.name), {}, true, old.bytes});
        }
    }

    // 4. The state before, kept.
    Result<std::string> saved = saveAutomaticBackup(now);
    if (saved.error)
        return refused(RestoreRefusal::Failed, Error("Unable to save the automatic backup, so nothing was restored: " +
                                                     saved.error.message()));
    result.report.automaticBackup = saved.value;

    // 5. All files in place, or none.
    std::vector<Step> done;
    for (const Step& s : steps) {
        Error e;
        if (!s.staged.empty()) {
            // Creates the target's parent folder before the move.
            std::string folder = s.target.substr(0, s.target.find_last_of('/'));
            std::error_code ec;
            fs::create_directories(fs::u8path(folder), ec);
            e = ec ? Error("mkdir " + folder + ": " + ec.message()) : replaceFile(s.staged, s.target);
        } else if (std::remove(s.target.c_str()) != 0) {
            e = Error::fromErrno("remove", s.target, errno);
        }
        if (e) {
            // Undoes only the steps already done, newest first, then refuses.
            undo(done);
            return refused(RestoreRefusal::Failed, Error("Unable to restore: " + e.message() + "; nothing was changed"));
        }
        done.push_back(s);
    }
    // Owner-only files are restricted again after the move; errors here are ignored.
    for (const Change& c : changes) {
        if (c.part->ownerOnly)
            for (const PartFile& f : c.wanted) (void)restrictToOwner(targetOf(*c.part, f.name));
    }

    // 6. The running server takes them.
    for (const Change& c : changes) {
        result.report.restored.push_back(c.part->title);
        // Tells the caller the configuration changed.
        if (c.part->name == kConfigurationPart) result.report.configurationChanged = true;
        if (!c.part->reload) continue;
        try {
            c.part->reload();
        } catch (const std::exception& e) {
            log::errorf("Restore: reloading the %s failed: %s", c.part->title, std::string(e.what()));
        }
    }
    return result;
}

}  // namespace sv::backup
