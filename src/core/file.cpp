// File helpers: the reads and status checks (the replacement is in file_linux.cpp / file_windows.cpp).
#include "core/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "core/log.h"

namespace sv {

Result<InputFile> InputFile::open(const std::string& path) {
    Result<InputFile> r;
    // O_CLOEXEC keeps the descriptor from being inherited by child processes started by exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = Error::fromErrno("open", path, errno);
        return r;
    }
    r.value.fd_ = fd;
    r.value.path_ = path;
    struct stat st{};
    // The size stays 0 when fstat fails or reports none; it is only a hint, since reads go on to
    // end of file.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) r.value.size_ = static_cast<uint64_t>(st.st_size);
    return r;
}

// Setting the source's fd to -1 keeps its destructor from closing the descriptor now owned here.
InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        // The descriptor held before is closed first; the self-move check keeps this from closing
        // the one being kept.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        path_ = std::move(other.path_);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

Error InputFile::readInPieces(const PieceHandler& onPiece) {
    // The 64 KiB buffer is reused, so each piece is valid only during its onPiece call.
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("read", path_, errno);
        }
        if (n == 0) return {};
        // An EndOfInput error from the handler stops the reading as success; any other handler
        // error is returned unchanged.
        if (Error e = onPiece(std::string_view(buf, static_cast<size_t>(n))))
            return e.is(ErrorKind::EndOfInput) ? Error() : e;
    }
}

Error readFileInPieces(const std::string& path, const PieceHandler& onPiece) {
    Result<InputFile> file = InputFile::open(path);
    if (file.error) return file.error;
    return file.value.readInPieces(onPiece);
}

Result<std::string> readFile(const std::string& path) {
    Result<std::string> r;
    Result<InputFile> file = InputFile::open(path);
    if (file.error) {
        r.error = std::move(file.error);
        return r;
    }
    // Reserving the size seen at open avoids regrowth, while the read still runs to end of file,
    // so a file that grew is read whole.
    r.value.reserve(static_cast<size_t>(file.value.size()));
    r.error = file.value.readInPieces([&](std::string_view piece) {
        r.value.append(piece);
        return Error();
    });
    return r;
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("write", path, errno);
        }
        // A short write advances past only the bytes written, and the loop writes the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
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

namespace {

// mkstemp's suffix: this many letters or digits in place of the X's.
constexpr std::string_view kTempSuffix = ".tmp-XXXXXX";

bool isTempNameOf(std::string_view entry, std::string_view name) {
    // A match is exactly `name`, then ".tmp-", then six letters or digits; for "profile.dat" an
    // entry such as "profile.dat.tmp-a1B2c3" qualifies.
    if (entry.size() != name.size() + kTempSuffix.size() || entry.substr(0, name.size()) != name) return false;
    std::string_view suffix = entry.substr(name.size());
    if (suffix.substr(0, 5) != kTempSuffix.substr(0, 5)) return false;
    for (char c : suffix.substr(5)) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

// gmtime_r fills a caller-owned struct, so concurrent calls do not share state; the stamp is 16
// characters, well within the buffer.
std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

Result<std::string> keepDamagedFile(const std::string& path, const Error& reason) {
    Result<std::string> r;
    const std::string base = path + ".damaged-" + utcStamp();
    // Starting at EEXIST makes the error report "file exists" when all 99 candidate names are
    // already taken.
    int err = EEXIST;
    for (int n = 1; n < 100; ++n) {
        std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        struct stat st{};
        // lstat counts a dangling symlink as taken too, so rename never replaces anything already
        // at a candidate name.
        if (::lstat(target.c_str(), &st) == 0) continue;
        if (::rename(path.c_str(), target.c_str()) != 0) {
            err = errno;
            break;
        }
        log::warnf("Data file %s could not be loaded (%s); it is kept as %s", path, reason, target);
        r.value = std::move(target);
        return r;
    }
    r.error = Error::fromErrno("rename", path, err);
    log::warnf("Data file %s could not be loaded (%s) and cannot be kept aside: %s", path, reason, r.error);
    return r;
}

Result<std::vector<std::string>> listDirectory(const std::string& dir) {
    Result<std::vector<std::string>> r;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        r.error = Error::fromErrno("open", dir, errno);
        return r;
    }
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // checked afterwards to tell them apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") r.value.emplace_back(name);
        errno = 0;
    }
    // On a read error the names gathered so far are still returned, sorted, beside the error.
    if (errno != 0) r.error = Error::fromErrno("readdir", dir, errno);
    ::closedir(d);
    std::sort(r.value.begin(), r.value.end());
    return r;
}

std::vector<std::string> removeStaleTempFiles(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<std::string> removed;
    // A listing error is not reported: the names it did return, possibly none, are the only
    // candidates.
    for (const std::string& entry : listDirectory(dir).value) {
        bool ours = false;
        for (const std::string& name : names) ours = ours || isTempNameOf(entry, name);
        if (!ours) continue;
        std::string path = dir + "/" + entry;
        struct stat st{};
        // Only regular files are unlinked; lstat keeps a symlink with a matching name from
        // qualifying, and a failed unlink is skipped and left out of the result.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
            removed.push_back(std::move(path));
    }
    return removed;
}

}  // namespace sv
