// Crash-safe replacement of data files and owner-only access, over POSIX calls.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/file.h"

namespace sv {

Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
    return writeFileAtomic(path, [&](const FileWriter& write) { return write(bytes); }, mode);
}

Error writeFileAtomic(const std::string& path, const std::function<Error(const FileWriter& write)>& produce,
                      unsigned mode) {
    // The temporary file sits beside the target, so the final rename stays in one directory and
    // replaces the target in one step; mkstemp fills in the six X's in place, which is why it is
    // given tmp.data().
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return Error::fromErrno("open", path, errno);
    // mkstemp creates 0600; give a new file the mode it would have had.
    struct stat old{};
    // An existing target keeps its permission bits (the mask 07777 drops the file-type bits). A
    // new file gets mode minus the umask, e.g. 0666 with umask 022 gives 0644. The umask can only
    // be read by setting it, so it is set to 0 and restored at once.
    mode_t want = (::stat(path.c_str(), &old) == 0) ? (old.st_mode & 07777) : ([&] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(mode & ~mask);
    })();
    ::fchmod(fd, want);

    // errno is read before close and unlink run, since either can overwrite it.
    auto fail = [&](const char* op) {
        Error e = Error::fromErrno(op, path, errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    // The producer may call the writer many times; if it returns an error, the partial temporary
    // file is removed and the target is left as it was.
    Error writeError = produce([&](std::string_view rest) { return writeAll(fd, rest, path); });
    if (writeError) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return writeError;
    }
    // The data is forced to disk before the rename, so the name never points at a file whose
    // content is still only in memory.
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
        Error e = Error::fromErrno("close", path, errno);
        ::unlink(tmp.c_str());
        return e;
    }
    // Until this rename succeeds, readers of path see the old file whole.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = Error::fromErrno("rename", path, errno);
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

// An existing file at `to` is replaced; the error names the destination.
Error replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::fromErrno("rename", to, errno);
    return {};
}

bool modifiedTime(const std::string& path, std::chrono::system_clock::time_point& out) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    // st_mtim adds nanoseconds to the seconds; duration_cast truncates to the system clock's tick.
    auto sinceEpoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    out = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
    return true;
}

Error restrictToOwner(const std::string& path) {
    // 0600 gives read and write to the owner only.
    if (::chmod(path.c_str(), 0600) != 0) return Error::fromErrno("chmod", path, errno);
    return {};
}

}  // namespace sv
