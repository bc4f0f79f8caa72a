// The Paths record: every data file's path under DataPath.
#include "config/config.h"
#include "core/text.h"

namespace sv {

// Each field is the configured data path joined with a fixed name, so every data file sits
// directly in that one directory; External is a name with no extension and QueryLog the only ".db"
// file.
Paths initializePaths(const Config& config) {
    const std::string& dataPath = config.dataPath();
    Paths p;
    p.Blocklist = joinPath({dataPath, "blocklist.dat"});
    p.CustomBlocklist = joinPath({dataPath, "custom.blocklist.dat"});
    p.Exceptions = joinPath({dataPath, "exceptions.dat"});
    p.Profile = joinPath({dataPath, "profile.dat"});
    p.Settings = joinPath({dataPath, "settings.dat"});
    p.External = joinPath({dataPath, "external"});
    p.QueryLog = joinPath({dataPath, "querylog.db"});
    return p;
}

}  // namespace sv
