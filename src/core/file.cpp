// File helpers: the reads and status checks (the replacement is in file_linux.cpp / file_windows.cpp).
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

}  // namespace sv
