// File helpers over POSIX calls.
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sv {

Result<std::string> readFile(const std::string& path) {
    Result<std::string> r;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = Error::fromErrno("open", path, errno);
        return r;
    }
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) r.value.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = Error::fromErrno("read", path, errno);
            break;
        }
        if (n == 0) break;
        r.value.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return r;
}

Error statPath(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat", path, errno);
    return {};
}

bool isDirectory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
    return writeFileAtomic(path, [&](const FileWriter& write) { return write(bytes); }, mode);
}

Error writeFileAtomic(const std::string& path, const std::function<Error(const FileWriter& write)>& produce,
                      unsigned mode) {
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return Error::fromErrno("open", path, errno);
    // mkstemp creates 0600; give a new file the mode it would have had.
    struct stat old{};
    mode_t want = (::stat(path.c_str(), &old) == 0) ? (old.st_mode & 07777) : ([&] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(mode & ~mask);
    })();
    ::fchmod(fd, want);

    auto fail = [&](const char* op) {
        Error e = Error::fromErrno(op, path, errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    Error writeError = produce([&](std::string_view rest) -> Error {
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error::fromErrno("write", path, errno);
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    });
    if (writeError) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return writeError;
    }
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
        Error e = Error::fromErrno("close", path, errno);
        ::unlink(tmp.c_str());
        return e;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = Error::fromErrno("rename", path, errno);
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

}  // namespace sv
