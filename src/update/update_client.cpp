// Index, Needed and Get of the update client.
#include "update/update_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/file.h"
#include "core/log.h"
#include "typedstream/typedstream.h"
#include "update/http_fetch.h"

namespace sv::update {
namespace {

constexpr std::string_view kUserAgent = "Kalnor Sorvanta";
// One list value and its type definition: anything longer cannot be a valid index.
constexpr uint64_t kMaxIndexBytes = typedstream::kMaxMessage + 64 * 1024;

// Only the first ten characters of a chunk name go into log lines.
std::string_view shortName(std::string_view name) { return name.substr(0, 10); }

// Outside input shown in a log line: printable ASCII as is, everything else escaped, cut short.
std::string quoted(std::string_view s) {
    constexpr size_t kShown = 64;
    std::string out = "\"";
    // At most 64 input bytes are shown; quotes and backslashes get a backslash, other bytes
    // outside 0x20..0x7e become \xHH (a newline becomes \x0a), and "..." marks a cut.
    for (size_t i = 0; i < s.size() && i < kShown; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += '"';
    if (s.size() > kShown) out += "...";
    return out;
}

Error validateIndex(const std::vector<std::string>& index) {
    for (const auto& entry : index) {
        // One bad entry rejects the whole index, and it is shown through quoted because it comes
        // from the server.
        if (!isChunkName(entry)) return Error("update: invalid chunk name in index: " + quoted(entry));
    }
    return {};
}

std::string chunkPath(const std::string& cachePath, std::string_view name) {
    std::string p = cachePath;
    p += '/';
    p += name;
    return p;
}

}  // namespace

// Upper and lower case digits are both accepted; a name of hex digits alone holds no slash or dot,
// so joined to the cache path it stays inside that directory.
bool isChunkName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

UpdateClient::UpdateClient(UpdateService service, ClientLimits limits, const std::atomic<bool>* cancel)
    : service_(std::move(service)), limits_(limits), cancel_(cancel) {}

std::string UpdateClient::chunkURL(std::string_view name) const {
    std::string url = service_.chunkBaseURL;
    // A slash is added unless the base already ends in one, so a base of "x" or "x/" both give
    // "x/chunks/ab12"; an empty base gives "/chunks/ab12".
    if (url.empty() || url.back() != '/') url += '/';
    url += "chunks/";
    url += name;
    return url;
}

Result<std::vector<std::string>> UpdateClient::Index() const {
    Result<std::vector<std::string>> r;
    FetchRequest req;
    req.url = service_.indexURL;
    req.userAgent = std::string(kUserAgent);
    req.limits.connectTimeout = limits_.connectTimeout;
    req.limits.totalTimeout = limits_.indexTimeout;
    // The whole body is held in memory until decoded, so this cap bounds what a server can make
    // the client hold.
    req.limits.maxBodyBytes = kMaxIndexBytes;
    req.cancel = cancel_;

    std::string body;
    FetchResult got = fetch(req, [&](std::string_view bytes) {
        body.append(bytes);
        return Error();
    });
    if (got.error) {
        r.error = std::move(got.error);
        return r;
    }
    // An error page must not be taken for an index, even if it happened to decode as one.
    if (got.status != 200) {
        r.error = Error(format("Get \"%s\": HTTP status %d", req.url, got.status), ErrorKind::Network);
        return r;
    }
    // The body must decode as one typed-stream list of strings; a decode error is passed up
    // unchanged.
    typedstream::Decoder decoder(body);
    std::vector<std::string> index;
    if (Error e = decoder.decodeStringList(index)) {
        r.error = std::move(e);
        return r;
    }
    if (Error e = validateIndex(index)) {
        r.error = std::move(e);
        return r;
    }
    r.value = std::move(index);
    return r;
}

UpdateClient::NeededResult UpdateClient::Needed(const std::string& cachePath) const {
    NeededResult r;
    auto index = Index();
    if (index.error) {
        r.error = std::move(index.error);
        return r;
    }
    r.chunkIndex = std::move(index.value);
    for (const auto& entry : r.chunkIndex) {
        // Only a missing file counts as missing; any other status failure counts as present.
        if (statPath(chunkPath(cachePath, entry)).is(ErrorKind::NotFound)) {
            r.needed = true;
            return r;
        }
    }
    r.needed = false;
    return r;
}

Error UpdateClient::download(HttpClient& http, const std::string& cachePath, const std::string& name) const {
    // Written under a temporary name (longer than any kept short file name, so a clean-up
    // removes it should the process die) and renamed only when complete: a chunk file under
    // its own name is always whole.
    std::string finalPath = chunkPath(cachePath, name);
    std::string tmpPath = finalPath + ".part-XXXXXX";
    int fd = ::mkstemp(tmpPath.data());
    if (fd < 0) return Error::fromErrno("open", finalPath, errno);
    ::fchmod(fd, 0644);

    // fd is set to -1 before the final close, so a failed close does not close the descriptor a
    // second time.
    auto fail = [&](Error e) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmpPath.c_str());
        return e;
    };

    FetchRequest req;
    req.url = chunkURL(name);
    req.limits.connectTimeout = limits_.connectTimeout;
    req.limits.totalTimeout = limits_.chunkTimeout;
    req.limits.lowSpeedBytes = limits_.chunkLowSpeedBytes;
    req.limits.lowSpeedTime = limits_.chunkLowSpeedTime;
    req.cancel = cancel_;
    FetchResult got = http.fetch(req, [&](std::string_view bytes) { return writeAll(fd, bytes, finalPath); });
    if (got.error) return fail(std::move(got.error));
    if (got.status != 200) {
        return fail(Error(format("Get \"%s\": HTTP status %d", req.url, got.status), ErrorKind::Network));
    }
    // Syncing before close and rename makes the chunk durable before it appears under its final
    // name.
    if (::fsync(fd) != 0) return fail(Error::fromErrno("sync", finalPath, errno));
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return fail(Error::fromErrno("close", finalPath, errno));
    // rename replaces any file already under the final name; on failure, fail removes the
    // temporary file.
    if (::rename(tmpPath.c_str(), finalPath.c_str()) != 0) return fail(Error::fromErrno("rename", finalPath, errno));
    return {};
}

Error UpdateClient::Get(const std::string& cachePath, const std::string& outputFilePath,
                        const std::vector<std::string>& chunkIndex) const {
    if (Error e = validateIndex(chunkIndex)) return e;
    log::info("Check for updates");
    HttpClient http;  // one client, so the chunk requests share a connection
    for (const auto& entry : chunkIndex) {
        // A chunk whose status check fails for any reason other than not found counts as present
        // and is not downloaded; the assembly below then meets that failure when reading it.
        if (statPath(chunkPath(cachePath, entry)).is(ErrorKind::NotFound)) {
            log::debugf("retrieving hash:  %s", shortName(entry));
            // The first failed download ends Get, and the chunks already renamed stay in the cache
            // for the next run.
            if (Error e = download(http, cachePath, entry)) return e;
        } else {
            log::debugf("hash already exists:  %s", shortName(entry));
        }
    }

    log::debug("Assembling updated blocklist");
    // The output is truncated and rewritten from scratch on each call, in index order, so a name
    // listed twice is copied twice.
    int out = ::open(outputFilePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return Error::fromErrno("open", outputFilePath, errno);
    Error err;
    for (const auto& entry : chunkIndex) {
        err = readFileInPieces(chunkPath(cachePath, entry),
                               [&](std::string_view piece) { return writeAll(out, piece, outputFilePath); });
        // A read or write failure stops the assembly and leaves a partial output file behind; the
        // caller gets the error.
        if (err) break;
    }
    // close is always called, and its error counts only when the assembly itself succeeded.
    if (::close(out) != 0 && !err) err = Error::fromErrno("close", outputFilePath, errno);
    return err;
}

}  // namespace sv::update
