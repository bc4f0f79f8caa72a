// WinHTTP transfer for the update client: the system's HTTP client, with the system's proxy
// settings, up to 10 redirects, time limits and cancel. Connections are kept per session (one
// HttpClient), as WinHTTP pools them per session handle.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <string>

#include "core/log.h"
#include "core/wide_text.h"
#include "update/http_fetch.h"

namespace sv::update {
namespace {

constexpr DWORD kMaxRedirects = 10;

// Maps the common WinHTTP failure codes to short texts like those of the libcurl build; any other
// code is shown by its number.
std::string describe(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: return "operation timed out";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve host";
        case ERROR_WINHTTP_REDIRECT_FAILED: return "redirect failed";
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "URL rejected: malformed or unsupported";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid server response";
        default: return "WinHTTP error " + std::to_string(code);
    }
}

// Closes a WinHTTP handle when it leaves scope, so every early return in fetch releases what was
// opened; as locals are destroyed in reverse order, the request closes before its connection.
struct Handle {
    HINTERNET h = nullptr;
    ~Handle() {
        if (h) ::WinHttpCloseHandle(h);
    }
};

int clampMs(std::chrono::milliseconds ms) {
    // WinHttpSetTimeouts takes int milliseconds, so longer limits are capped: 3,000,000,000 ms
    // becomes 2,147,483,647.
    return static_cast<int>(std::min<long long>(ms.count(), 0x7fffffff));
}

}  // namespace

HttpClient::HttpClient() {
    // The session uses WinHTTP's default proxy configuration and sends no agent name of its own; a
    // User-Agent comes only as an explicit header added in fetch.
    easy_ = ::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

HttpClient::~HttpClient() {
    if (easy_) ::WinHttpCloseHandle(static_cast<HINTERNET>(easy_));
}

FetchResult fetch(const FetchRequest& request, const BodySink& sink) {
    HttpClient client;
    return client.fetch(request, sink);
}

FetchResult HttpClient::fetch(const FetchRequest& request, const BodySink& sink) {
    FetchResult result;
    auto failed = [&](const std::string& detail, ErrorKind kind = ErrorKind::Network) {
        result.error = Error(format("Get \"%s\": %s", request.url, detail), kind);
        return result;
    };
    auto lastError = [&]() {
        DWORD code = ::GetLastError();
        return failed(describe(code), code == ERROR_WINHTTP_TIMEOUT ? ErrorKind::Timeout : ErrorKind::Network);
    };
    if (!easy_) return failed("cannot create an HTTP transfer");
    HINTERNET session = static_cast<HINTERNET>(easy_);

    std::wstring url = wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Null pointers with length -1 ask WinHttpCrackUrl for pointers into url rather than copies,
    // so host and path are copied into strings of their own right away.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
        return failed("URL rejected: malformed or unsupported");
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    using Clock = std::chrono::steady_clock;
    // With no total limit the deadline is the far future, so the deadline check in the read loop
    // never fires.
    const auto deadline = request.limits.totalTimeout.count() > 0 ? Clock::now() + request.limits.totalTimeout
                                                                   : Clock::time_point::max();
    // A read waits at most this long for data: the low-speed window, the whole limit, or (so
    // that a cancel is noticed) a few seconds.
    std::chrono::milliseconds readWait = request.limits.lowSpeedTime.count() > 0
                                             ? std::chrono::milliseconds(request.limits.lowSpeedTime)
                                             : request.limits.totalTimeout.count() > 0 ? request.limits.totalTimeout
                                                                                      : std::chrono::milliseconds(60'000);

    Handle connection{::WinHttpConnect(session, host.c_str(), parts.nPort, 0)};
    if (!connection.h) return lastError();
    Handle req{::WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
    if (!req.h) return lastError();
    DWORD redirects = kMaxRedirects;
    ::WinHttpSetOption(req.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    if (!request.authorization.empty()) {
        // Credentials stay with the server they were meant for.
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        ::WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    }
    int connectMs = clampMs(request.limits.connectTimeout);
    int waitMs = clampMs(readWait);
    ::WinHttpSetTimeouts(req.h, connectMs, connectMs, waitMs, waitMs);
    std::wstring headers;
    if (!request.userAgent.empty()) headers = L"User-Agent: " + wide(request.userAgent) + L"\r\n";
    if (!request.ifNoneMatch.empty()) headers += L"If-None-Match: " + wide(request.ifNoneMatch) + L"\r\n";
    if (!request.ifModifiedSince.empty()) headers += L"If-Modified-Since: " + wide(request.ifModifiedSince) + L"\r\n";
    if (!request.authorization.empty()) headers += L"Authorization: " + wide(request.authorization) + L"\r\n";
    // A header length of -1 tells WinHTTP the string is null-terminated.
    if (!::WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(req.h, nullptr))
        return lastError();

    // Status and validators are read before the body, so they are in result even when reading the
    // body later fails.
    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &size, WINHTTP_NO_HEADER_INDEX);
    result.status = static_cast<long>(status);
    // The validators of the reply, for the next conditional request.
    auto header = [&](DWORD which) {
        DWORD bytes = 0;
        ::WinHttpQueryHeaders(req.h, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                              WINHTTP_NO_HEADER_INDEX);
        // The first query only reports the size needed in bytes; an absent header or a value over
        // 1024 bytes (512 wide characters) yields an empty string.
        if (bytes == 0 || bytes > 1024) return std::string();
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (!::WinHttpQueryHeaders(req.h, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                                   WINHTTP_NO_HEADER_INDEX))
            return std::string();
        // The second query reports the bytes written without the terminating null, so the string
        // is cut to the value itself.
        value.resize(bytes / sizeof(wchar_t));
        return narrow(value);
    };
    result.etag = header(WINHTTP_QUERY_ETAG);
    result.lastModified = header(WINHTTP_QUERY_LAST_MODIFIED);

    uint64_t received = 0;
    // One 64 KiB buffer is reused for every read, so the sink sees each chunk's bytes only during
    // its call.
    std::string buf(64 * 1024, '\0');
    for (;;) {
        // Cancel and the total deadline are checked only between reads, so a stalled read delays
        // noticing them by up to readWait.
        if (request.cancel && request.cancel->load(std::memory_order_relaxed)) return failed("update cancelled");
        if (Clock::now() >= deadline) return failed("operation timed out", ErrorKind::Timeout);
        DWORD got = 0;
        if (!::WinHttpReadData(req.h, buf.data(), static_cast<DWORD>(buf.size()), &got)) return lastError();
        // A successful read of zero bytes marks the end of the body.
        if (got == 0) break;
        received += got;
        // The chunk that crosses the limit is refused whole: with a 100-byte limit and two reads
        // of 64 bytes, received becomes 128 and the second chunk never reaches the sink.
        if (request.limits.maxBodyBytes != 0 && received > request.limits.maxBodyBytes) {
            result.error = Error(format("reply body is larger than %d bytes", request.limits.maxBodyBytes));
            return result;
        }
        if (Error e = sink(std::string_view(buf.data(), got))) {
            result.error = std::move(e);
            return result;
        }
    }
    return result;
}

}  // namespace sv::update
