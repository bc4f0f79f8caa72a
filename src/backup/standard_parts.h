// The parts every backup holds, bound to the running server's objects: the configuration file,
// the settings, the profile, the custom blocklist, the exceptions, the external list files, the
// blocklist sources, the local names and their hosts files, and the API tokens.
#pragma once

#include <functional>

#include "backup/backup_parts.h"

namespace sv {

class Config;
class Settings;
class Profile;
struct Lists;
class BlocklistSources;
class ApiTokens;
struct Histories;
namespace localnames {
class LocalNamesStore;
}

namespace backup {

// What a restore reloads; owned by the caller.
struct LiveObjects {
    const Config& config;
    Settings& settings;
    Profile& profile;
    Lists& lists;
    BlocklistSources& sources;
    localnames::LocalNamesStore& localNames;
    ApiTokens& tokens;
    Histories& histories;
    std::function<void()> updateBlocklist;  // an unforced update run after the sources changed
};

BackupParts standardParts(const LiveObjects& live);

// The configuration part alone (its file is whichever "config.<ext>" the data root holds).
BackupPart configurationPart(const Config& config);

}  // namespace backup
}  // namespace sv
