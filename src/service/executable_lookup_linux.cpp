// The program file on Linux: /proc/self/cmdline, PATH and stat.
#include "service/executable_lookup_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/file.h"
#include "core/text.h"

namespace sv::service {

std::string ProcessExecutableLookup::startName() {
    std::string name = startName_;
    if (name.empty()) {
        Result<std::string> cmdline = readFile("/proc/self/cmdline");
        // /proc/self/cmdline holds the arguments separated by NUL bytes, so the text before the
        // first NUL is argv[0]. If the read fails, the name stays empty and is returned as it is.
        if (!cmdline.error) name = cmdline.value.substr(0, cmdline.value.find('\0'));
    }
    // A name containing '/' was used as a path rather than searched for, so absolute() resolves it
    // against the working directory.
    if (name.empty() || name.find('/') != std::string::npos) return name;
    // A bare name was found by the shell in PATH; find the same file.
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty PATH entry means the working directory. Example: with PATH "/usr/bin::/bin" and
        // name "sv", this tries "/usr/bin/sv", "./sv" and then "/bin/sv".
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate.append("/").append(name);
        if (::access(candidate.c_str(), X_OK) == 0 && !isDirectory(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    // When no entry matches, the bare name is returned.
    return name;
}

Result<std::string> ProcessExecutableLookup::absolute(std::string_view path) {
    if (!path.empty() && path.front() == '/') return {cleanPath(path), {}};
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return {{}, Error("getwd: " + ec.message())};
    return {joinPath({cwd.string(), path}), {}};
}

Result<ExecutableLookup::Kind> ProcessExecutableLookup::lookup(const std::string& path) {
    struct stat st{};
    // On failure, File is only a placeholder; exePath checks the error first.
    if (::stat(path.c_str(), &st) != 0) return {Kind::File, Error::fromErrno("stat", path, errno)};
    return {S_ISDIR(st.st_mode) ? Kind::Directory : Kind::File, {}};
}

}  // namespace sv::service
