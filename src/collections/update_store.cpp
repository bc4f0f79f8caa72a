// UpdateStore: loading and saving the update file (length-prefixed names) over a DomainSet.
#include "collections/update_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstring>
#include <mutex>

#include "collections/store.h"
#include "core/file.h"
#include "core/log.h"

namespace sv {

namespace {

// Buffered reads from a file descriptor that report how many bytes a request really got.
class FileReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}

    // Reads up to `n` bytes into `dst`; fewer only at the end of the file. On a read error
    // `error` is set and the bytes read so far are returned.
    size_t read(char* dst, size_t n, Error& error, const std::string& path) {
        size_t got = 0;
        while (got < n) {
            if (pos_ == len_) {
                // Large requests go straight to the destination.
                if (n - got >= sizeof buf_) {
                    ssize_t r = readSome(dst + got, n - got, error, path);
                    if (r <= 0) break;
                    got += static_cast<size_t>(r);
                    continue;
                }
                ssize_t r = readSome(buf_, sizeof buf_, error, path);
                if (r <= 0) break;
                pos_ = 0;
                len_ = static_cast<size_t>(r);
            }
            size_t take = std::min(n - got, len_ - pos_);
            std::memcpy(dst + got, buf_ + pos_, take);
            pos_ += take;
            got += take;
        }
        consumed_ += got;
        return got;
    }

    uint64_t consumed() const { return consumed_; }

private:
    ssize_t readSome(char* dst, size_t n, Error& error, const std::string& path) {
        for (;;) {
            ssize_t r = ::read(fd_, dst, n);
            if (r >= 0) return r;
            if (errno == EINTR) continue;
            error = Error::fromErrno("read", path, errno);
            return -1;
        }
    }

    int fd_;
    char buf_[65536];
    size_t pos_ = 0;
    size_t len_ = 0;
    uint64_t consumed_ = 0;
};

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

UpdateStore::UpdateStore(std::string filename) : filename_(std::move(filename)) {}

Error UpdateStore::Load() {
    std::unique_lock lock(mu_);
    if (statPath(filename_)) return {};  // no update file: nothing to load
    int fd = ::open(filename_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open", filename_, errno);
    FdCloser closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Error::fromErrno("stat", filename_, errno);
    const uint64_t fileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

    auto reader = std::make_unique<FileReader>(fd);
    Error err;
    try {
        items_.reserveArena(items_.arenaSize() + static_cast<size_t>(fileSize));
        for (;;) {
            unsigned char head[4];
            size_t got = reader->read(reinterpret_cast<char*>(head), 4, err, filename_);
            if (err) break;
            if (got == 0) break;
            if (got < 4) {
                err = Error::unexpectedEOF();
                break;
            }
            int32_t n = static_cast<int32_t>(uint32_t{head[0]} | uint32_t{head[1]} << 8 |
                                             uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24);
            if (n < 0) {
                err = Error(format("update store: invalid record length %d", int64_t{n}));
                break;
            }
            auto length = static_cast<size_t>(n);
            // Compare with what the file still holds before reserving room for the name, so a
            // damaged length cannot make us reserve gigabytes.
            uint64_t left = fileSize > reader->consumed() ? fileSize - reader->consumed() : 0;
            if (length > 0 && left == 0) break;  // a length with nothing behind it is ignored
            if (length > left) {
                err = Error::unexpectedEOF();
                break;
            }
            size_t mark = items_.arenaSize();
            char* dst = items_.appendPending(length);
            got = reader->read(dst, length, err, filename_);
            if (got < length) {
                items_.truncatePending(mark);
                // A length with nothing behind it is ignored; a name cut short is not.
                if (!err && got > 0) err = Error::unexpectedEOF();
                break;
            }
        }
    } catch (const std::exception& e) {
        err = Error(format("update store: %s", e.what()));
    }
    // Names read before a fault stay in the store.
    try {
        items_.indexPending([this](uint64_t offset) { index_.push_back(offset); });
    } catch (const std::exception& e) {
        items_.discardPending();
        if (!err) err = Error(format("update store: %s", e.what()));
    }
    return err;
}

Error UpdateStore::Save() const {
    std::shared_lock lock(mu_);
    std::string out;
    size_t bytes = 0;
    for (uint64_t offset : index_) bytes += 4 + items_.nameAt(offset).size();
    out.reserve(bytes);
    for (uint64_t offset : index_) {
        std::string_view name = items_.nameAt(offset);
        if (name.size() > static_cast<size_t>(INT32_MAX))
            return Error(format("update store: name of %d bytes is too long to save",
                                static_cast<uint64_t>(name.size())));
        auto n = static_cast<uint32_t>(name.size());
        const char head[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 24)};
        out.append(head, 4);
        out.append(name);
    }
    return writeFileAtomic(filename_, out);
}

std::unordered_set<std::string> UpdateStore::Items() const {
    std::shared_lock lock(mu_);
    std::unordered_set<std::string> out;
    out.reserve(items_.size());
    items_.forEach([&](std::string_view name) { out.emplace(name); });
    return out;
}

std::vector<std::string> UpdateStore::ItemsArray() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(index_.size());
    for (uint64_t offset : index_) out.emplace_back(items_.nameAt(offset));
    return out;
}

Error UpdateStore::Add(std::string_view item, std::string_view itemRegex) {
    if (!matchesPattern(item, itemRegex)) return Error(std::string(invalidFormatMessage));
    std::unique_lock lock(mu_);
    auto [offset, added] = items_.insertOffset(item);
    if (added) index_.push_back(offset);
    return {};
}

void UpdateStore::Remove(std::string_view item) {
    std::unique_lock lock(mu_);
    uint64_t offset = items_.find(item);
    if (offset == 0) return;
    items_.erase(item);
    std::erase(index_, offset);
}

bool UpdateStore::Contains(std::string_view item) const {
    std::shared_lock lock(mu_);
    return items_.contains(item);
}

int64_t UpdateStore::Count() const {
    std::shared_lock lock(mu_);
    return static_cast<int64_t>(items_.size());
}

DomainSet UpdateStore::takeMembers() {
    std::unique_lock lock(mu_);
    DomainSet out = std::move(items_);
    index_.clear();
    index_.shrink_to_fit();
    return out;
}

}  // namespace sv
