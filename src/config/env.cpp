// The directories created at start-up.
#include <sys/stat.h>

#include <cerrno>

#include "config/config.h"
#include "core/text.h"

namespace sv {
namespace {

// Creates `path` and every missing parent, like "mkdir -p". Errors read "mkdir <path>: ...".
Error makeDirectories(const std::string& path) {
    if (path.empty()) return Error::fromErrno("mkdir", path, ENOENT);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error::fromErrno("mkdir", path, ENOTDIR);
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (Error e = makeDirectories(path.substr(0, slash))) return e;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        // Someone else may have made it meanwhile.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Error::fromErrno("mkdir", path, err);
    }
    return {};
}

}  // namespace

Error initializeEnv(const Config& config) {
    const std::string& dataPath = config.dataPath();
    for (const std::string& dir :
         {dataPath, joinPath({dataPath, "external"}), config.cachePath(), config.logsPath()}) {
        if (Error e = makeDirectories(dir)) return e;
    }
    return {};
}

}  // namespace sv
