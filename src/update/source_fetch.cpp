// Conditional GET of a blocklist source into its cached copy; streaming list and update files
// into a new set or a change of the live list, never through a second copy of their names.
#include "update/source_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "collections/domain_set.h"
#include "collections/update_file.h"
#include "core/file.h"
#include "core/log.h"
#include "core/text.h"
#include "update/http_fetch.h"

namespace sv::update {
namespace {

constexpr std::string_view kUserAgent = "Kalnor Sorvanta";
constexpr std::string_view kCachePrefix = "src-";

}  // namespace

std::string sourceCacheName(std::string_view url) {
    // 32-bit FNV-1a over the URL's bytes, then written after the prefix as eight lowercase hex
    // digits, most significant first.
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

// Only the length and the prefix are checked, not that the rest is hex.
bool isSourceCacheName(std::string_view name) {
    return name.size() == kCachePrefix.size() + 8 && name.starts_with(kCachePrefix);
}

FetchOutcome fetchSource(HttpClient& http, BlocklistSource& source, const std::string& cachePath,
                         const ClientLimits& limits, const std::atomic<bool>* cancel) {
    const std::string finalPath = cachePath + "/" + sourceCacheName(source.url);
    // mkstemp replaces the six X's in place, so the temporary file sits beside the final copy and
    // the rename stays within one directory.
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
    // statPath yields an error when the copy is missing, so the validators are sent only while the
    // copy exists; without it, a 304 would leave nothing to read.
    if (!statPath(finalPath)) {  // validators only make sense while their copy is there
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
    // Only a 200 or a 304 without a transport error counts as success; a 304 writes nothing and is
    // neither synced nor renamed.
    if (!err && got.status != 200 && got.status != 304)
        err = Error(format("Get \"%s\": HTTP status %d", req.url, got.status), ErrorKind::Network);
    if (!err && got.status == 200 && ::fsync(fd) != 0) err = Error::fromErrno("sync", finalPath, errno);
    // The descriptor is closed on every path, and a close failure is reported only when no earlier
    // error stands.
    if (::close(fd) != 0 && !err) err = Error::fromErrno("close", finalPath, errno);
    if (!err && got.status == 200 && ::rename(tmpPath.c_str(), finalPath.c_str()) != 0)
        err = Error::fromErrno("rename", finalPath, errno);
    ::unlink(tmpPath.c_str());  // gone after a rename; the partial or empty body otherwise
    if (err) return failed(err);

    source.recordSuccess(sourceTimeNow());
    // A 304 keeps the stored etag and Last-Modified; only a 200 replaces them with whatever the
    // server sent, empty ones included.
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
    // The callback never returns an error, so only a read failure stops the loop.
    r.error = readFileInPieces(path, [&](std::string_view bytes) {
        reader.feed(bytes, insert);
        return Error();
    });
    // finish runs even after a read error, so the counts returned alongside it cover whatever was
    // read.
    reader.finish(insert);
    r.value = reader.counts();
    return r;
}

Result<uint64_t> addUpdateFile(const std::string& path, NameSink& sink) {
    Result<uint64_t> r;
    UpdateFileReader reader;
    uint64_t records = 0;
    auto add = [&](std::string_view name) {
        sink.add(name);
        ++records;
    };
    // Here a malformed record stops the read through the error from feed, and finish is checked
    // only when reading succeeded; records counts the names passed to the sink, even on failure.
    r.error = readFileInPieces(path, [&](std::string_view piece) { return reader.feed(piece, add); });
    if (!r.error) r.error = reader.finish();
    r.value = records;
    return r;
}

}  // namespace sv::update
