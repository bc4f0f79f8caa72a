// One HTTP GET over libcurl with the update client's time limits; the body goes to a sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sv::update {

struct FetchLimits {
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds totalTimeout{60'000};  // zero: no limit on the whole transfer
    // A transfer slower than lowSpeedBytes per second for lowSpeedTime is aborted (zero: off).
    long lowSpeedBytes = 0;
    std::chrono::seconds lowSpeedTime{0};
    uint64_t maxBodyBytes = 0;  // zero: any size
};

struct FetchRequest {
    std::string url;
    std::string userAgent;  // empty: no User-Agent header
    // Conditional GET: sent as If-None-Match and If-Modified-Since when not empty.
    std::string ifNoneMatch;
    std::string ifModifiedSince;
    // Sent as the Authorization header when not empty; redirects are then not followed, so the
    // credentials never go to another server.
    std::string authorization;
    FetchLimits limits;
    // Set from another thread to abort the transfer (shutdown).
    const std::atomic<bool>* cancel = nullptr;
};

// Receives the body in pieces; an error aborts the transfer and is what fetch returns.
using BodySink = std::function<Error(std::string_view bytes)>;

struct FetchResult {
    long status = 0;  // HTTP status of the final reply (after redirects)
    Error error;      // transport failure, time-out, cancel, or the sink's error
    std::string etag;  // validators of the final reply, for the next conditional GET
    std::string lastModified;
};

// Makes GET requests, following up to 10 redirects, with proxy settings from the environment.
// Requests made through one client reuse its open connections (one thread at a time).
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    FetchResult fetch(const FetchRequest& request, const BodySink& sink);

private:
    void* easy_;  // CURL*
};

// Bytes received by every transfer of this process so far, headers included (benchmarks).
uint64_t receivedBytes();

// One request on a client of its own.
FetchResult fetch(const FetchRequest& request, const BodySink& sink);

}  // namespace sv::update
