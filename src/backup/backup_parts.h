// The registry of what a backup holds: one entry per part (the settings, the profile, each list,
// the local names, the tokens, ...), with where its files live, how an incoming file is checked,
// and how the running server takes it after a restore. A feature that keeps a file of its own
// adds one entry (standard_parts.cpp) and its data is backed up, restored and followed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv::backup {

// One file of a part: its plain name (no folder) and bytes.
struct PartFile {
    std::string name;
    std::string bytes;
};

// How an archive's part arrives.
struct Incoming {
    bool follower = false;     // a follower's pull from its primary
    bool withSecrets = false;  // the archive was made with the secrets
};

struct BackupPart {
    std::string name;   // its folder in the archive ("settings")
    std::string title;  // what messages and the Backup page call it ("Settings")
    std::string path;   // the file; for a folder part, the folder
    // A folder part is every regular file in `path` that `accepts` takes (all when empty).
    bool folder = false;
    std::function<bool(std::string_view fileName)> accepts;
    bool secret = false;     // in a backup only when asked for (a private key)
    bool localOnly = false;  // a follower keeps its own
    bool ownerOnly = false;  // restored files are readable by the server's account alone
    // Checks an incoming file, written to `stagedPath`, with the loader the server itself uses;
    // one refusal refuses the whole archive.
    std::function<Error(const std::string& stagedPath, std::string_view bytes)> validate;
    // The file as a backup holds it, when not the bytes on disk (without last-used times, without
    // secret keys unless `includeSecrets`). Returning no value leaves the file out.
    std::function<Result<std::optional<std::string>>(const PartFile& file, bool includeSecrets)> exportFile;
    // The incoming files as this machine is to keep them (the configuration keeps this machine's
    // own keys on a follower, and its secrets when the archive was made without them).
    std::function<Result<std::vector<PartFile>>(std::vector<PartFile> incoming, const Incoming& how)> adapt;
    // An archive whose part is empty leaves the present files alone (the password).
    bool keepWhenAbsent = false;
    // After a restore changed the part's files: the running server takes them.
    std::function<void()> reload;
};

class BackupParts {
public:
    void add(BackupPart part) { parts_.push_back(std::move(part)); }
    const std::vector<BackupPart>& all() const { return parts_; }
    const BackupPart* find(std::string_view name) const {
        for (const BackupPart& p : parts_)
            if (p.name == name) return &p;
        return nullptr;
    }

private:
    std::vector<BackupPart> parts_;
};

}  // namespace sv::backup
