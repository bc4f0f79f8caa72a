// Conditional GET of a blocklist source into its cached copy; streaming list and update files
// into a new set or a change of the live list, never through a second copy of their names.
#include "update/source_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "collections/domain_set.h"
#include "core/file.h"
#include "core/log.h"
#include "core/text.h"
#include "update/http_fetch.h"

namespace sv::update {
namespace {

constexpr std::string_view kUserAgent = "Kalnor Sorvanta";
constexpr std::string_view kCachePrefix = "src-";

// Reads the file in pieces; `onBytes` gets each piece.
template <class F>
Error forEachPiece(const std::string& path, F&& onBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open", path, errno);
    static thread_local char buf[1 << 16];
    Error err;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = Error::fromErrno("read", path, errno);
            break;
        }
        if (n == 0) break;
        if ((err = onBytes(std::string_view(buf, static_cast<size_t>(n))))) break;
    }
    ::close(fd);
    return err;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string sourceCacheName(std::string_view url) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : url) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string name(kCachePrefix);
    for (int shift = 28; shift >= 0; shift -= 4) name += hex[(h >> shift) & 15];
    return name;
}

bool isSourceCacheName(std::string_view name) {
    return name.size() == kCachePrefix.size() + 8 && name.starts_with(kCachePrefix);
}

FetchOutcome fetchSource(HttpClient& http, BlocklistSource& source, const std::string& cachePath,
                         const ClientLimits& limits, const std::atomic<bool>* cancel) {
    const std::string finalPath = cachePath + "/" + sourceCacheName(source.url);
    std::string tmpPath = finalPath + ".part-XXXXXX";
    auto failed = [&](const Error& e) {
        source.recordFailure(e.message(), sourceTimeNow());
        return FetchOutcome::Failed;
    };
    int fd = ::mkstemp(tmpPath.data());
    if (fd < 0) return failed(Error::fromErrno("open", finalPath, errno));
    ::fchmod(fd, 0644);

    FetchRequest req;
    req.url = source.url;
    req.userAgent = std::string(kUserAgent);
    if (exists(finalPath)) {  // validators only make sense while their copy is there
        req.ifNoneMatch = source.etag;
        req.ifModifiedSince = source.lastModified;
    }
    req.limits.connectTimeout = limits.connectTimeout;
    req.limits.totalTimeout = limits.chunkTimeout;
    req.limits.lowSpeedBytes = limits.chunkLowSpeedBytes;
    req.limits.lowSpeedTime = limits.chunkLowSpeedTime;
    req.limits.maxBodyBytes = limits.sourceMaxBytes;
    req.cancel = cancel;
    FetchResult got = http.fetch(req, [&](std::string_view bytes) { return writeAll(fd, bytes, tmpPath); });

    Error err = std::move(got.error);
    if (!err && got.status != 200 && got.status != 304)
        err = Error(format("Get \"%s\": HTTP status %d", req.url, got.status), ErrorKind::Network);
    if (!err && got.status == 200 && ::fsync(fd) != 0) err = Error::fromErrno("sync", finalPath, errno);
    if (::close(fd) != 0 && !err) err = Error::fromErrno("close", finalPath, errno);
    if (!err && got.status == 200 && ::rename(tmpPath.c_str(), finalPath.c_str()) != 0)
        err = Error::fromErrno("rename", finalPath, errno);
    ::unlink(tmpPath.c_str());  // gone after a rename; the partial or empty body otherwise
    if (err) return failed(err);

    source.recordSuccess(sourceTimeNow());
    if (got.status == 304) return FetchOutcome::NotModified;
    source.etag = got.etag;
    source.lastModified = got.lastModified;
    return FetchOutcome::Fetched;
}

void SetSink::add(std::string_view name) { set_.insert(name); }

void SetSink::clear() { set_.clear(); }

Result<ListCounts> addListFile(const std::string& path, NameSink& sink) {
    Result<ListCounts> r;
    ListReader reader;
    auto insert = [&](std::string_view name) { sink.add(name); };
    r.error = forEachPiece(path, [&](std::string_view bytes) {
        reader.feed(bytes, insert);
        return Error();
    });
    reader.finish(insert);
    r.value = reader.counts();
    return r;
}

Result<uint64_t> addUpdateFile(const std::string& path, NameSink& sink) {
    Result<uint64_t> r;
    std::string pending;  // a record cut by a piece boundary
    uint64_t records = 0;
    r.error = forEachPiece(path, [&](std::string_view bytes) {
        if (!pending.empty()) {
            pending.append(bytes);
            bytes = pending;
        }
        size_t pos = 0;
        while (bytes.size() - pos >= 4) {
            auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[pos + i])}; };
            auto n = static_cast<int32_t>(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
            if (n < 0) return Error(format("update store: invalid record length %d", int64_t{n}));
            if (bytes.size() - pos - 4 < static_cast<size_t>(n)) break;
            sink.add(bytes.substr(pos + 4, static_cast<size_t>(n)));
            ++records;
            pos += 4 + static_cast<size_t>(n);
        }
        std::string rest(bytes.substr(pos));
        pending = std::move(rest);
        return Error();
    });
    // A length with nothing behind it is ignored; a name cut short is not.
    if (!r.error && !pending.empty() && pending.size() != 4) r.error = Error::unexpectedEOF();
    r.value = records;
    return r;
}

}  // namespace sv::update
