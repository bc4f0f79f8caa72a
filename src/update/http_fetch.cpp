// libcurl transfer for the update client: redirects, environment proxies, time limits, cancel.
#include "update/http_fetch.h"

#include <curl/curl.h>

#include <mutex>

#include "core/log.h"
#include "core/text.h"

namespace sv::update {
namespace {

constexpr long kMaxRedirects = 10;
// Process-wide total behind receivedBytes, fed by both the body and the header callback; relaxed
// ordering is enough because only the running sum is ever read.
std::atomic<uint64_t> received{0};

void initCurlOnce() {
    // curl_global_init is not thread-safe; every transfer passes through here first.
    static std::once_flag once;
    // call_once runs the init exactly once even when clients are built on several threads at once,
    // and later callers wait until it has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state shared with the body and progress callbacks through their user pointer; it
// lives on HttpClient::fetch's stack for the whole curl_easy_perform call.
struct Transfer {
    const BodySink* sink = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    uint64_t maxBody = 0;
    uint64_t received = 0;
    Error sinkError;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Bytes are counted before the limit check, so the chunk that crosses the limit is counted but
    // never handed to the sink: with maxBody 100 and two chunks of 60, received reaches 120 on the
    // second call and that chunk is refused.
    t->received += n;
    received.fetch_add(n, std::memory_order_relaxed);
    if (t->maxBody != 0 && t->received > t->maxBody) {
        t->sinkError = Error(format("reply body is larger than %d bytes", t->maxBody));
        return CURL_WRITEFUNC_ERROR;
    }
    Error e = (*t->sink)(std::string_view(data, n));
    if (e) {
        t->sinkError = std::move(e);
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Keeps the ETag and Last-Modified headers of the final reply (a redirect's are replaced).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<FetchResult*>(user);
    std::string_view line(data, size * count);
    received.fetch_add(line.size(), std::memory_order_relaxed);
    // Each status line starts a new reply (a redirect hop or an interim 1xx), so validators seen
    // earlier are dropped and only the final reply's survive.
    if (line.starts_with("HTTP/")) {
        r->etag.clear();
        r->lastModified.clear();
    }
    size_t colon = line.find(':');
    // Status lines and the blank line that ends the headers have no colon; returning the full
    // length keeps curl going.
    if (colon == std::string_view::npos) return size * count;
    std::string name = lowerAscii(line.substr(0, colon));
    std::string_view value = trimSpace(line.substr(colon + 1));
    constexpr size_t kMaxValidator = 256;
    if (value.size() > kMaxValidator) return size * count;
    if (name == "etag") r->etag = std::string(value);
    if (name == "last-modified") r->lastModified = std::string(value);
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which fetch reports as
    // "update cancelled".
    return (t->cancel && t->cancel->load(std::memory_order_relaxed)) ? 1 : 0;
}

}  // namespace

HttpClient::HttpClient() {
    initCurlOnce();
    easy_ = curl_easy_init();
}

HttpClient::~HttpClient() {
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

uint64_t receivedBytes() { return received.load(); }

FetchResult fetch(const FetchRequest& request, const BodySink& sink) {
    HttpClient client;
    return client.fetch(request, sink);
}

FetchResult HttpClient::fetch(const FetchRequest& request, const BodySink& sink) {
    FetchResult result;
    if (!easy_) {
        result.error = Error(format("Get \"%s\": cannot create an HTTP transfer", request.url), ErrorKind::Network);
        return result;
    }
    CURL* c = static_cast<CURL*>(easy_);
    curl_easy_reset(c);  // options only: open connections stay for the next request
    Transfer t;
    t.sink = &sink;
    t.cancel = request.cancel;
    t.maxBody = request.limits.maxBodyBytes;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.authorization.empty() ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM-based resolver time-outs
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.totalTimeout.count()));
    // Both values must be positive to arm the check; e.g. 100 bytes and 30 s aborts a transfer
    // that stays below 100 bytes per second for 30 seconds.
    if (request.limits.lowSpeedBytes > 0 && request.limits.lowSpeedTime.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.limits.lowSpeedBytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.lowSpeedTime.count()));
    }
    if (!request.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &result);
    struct curl_slist* headers = nullptr;
    if (!request.ifNoneMatch.empty())
        headers = curl_slist_append(headers, ("If-None-Match: " + request.ifNoneMatch).c_str());
    if (!request.ifModifiedSince.empty())
        headers = curl_slist_append(headers, ("If-Modified-Since: " + request.ifModifiedSince).c_str());
    if (!request.authorization.empty())
        headers = curl_slist_append(headers, ("Authorization: " + request.authorization).c_str());
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (request.cancel) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        // libcurl calls the progress callback only when NOPROGRESS is cleared, so without this the
        // cancel flag would never be polled.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode rc = curl_easy_perform(c);
    // The handle drops its pointer to the list before the list is freed, so later use of the
    // handle cannot reach freed memory.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // Read even after a failure, so a transfer stopped by the sink or the body limit still reports
    // the status of the reply it got.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (rc == CURLE_OK) return result;

    // A sink or size-limit abort surfaces from curl as a write error; the saved error holds the
    // real cause and keeps its own kind.
    if (t.sinkError) {
        result.error = std::move(t.sinkError);
        return result;
    }
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ErrorKind kind = ErrorKind::Network;
    // Only a time-out changes the kind; every other failure, a cancel included, is reported as
    // Network.
    if (rc == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::Timeout;
    if (rc == CURLE_ABORTED_BY_CALLBACK) detail = "update cancelled";
    result.error = Error(format("Get \"%s\": %s", request.url, detail), kind);
    return result;
}

}  // namespace sv::update
