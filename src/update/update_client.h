// The update client: fetches the chunk index from the update service, downloads the chunks the
// cache directory lacks, and joins the indexed chunks into one update file.
//
// A run of the client: Needed (index + which chunks are missing) -> Get (download each missing
// chunk under a temporary name, rename it when complete, then concatenate all chunks in index
// order into the output file). Errors are returned, never logged; the caller decides.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv::update {

class HttpClient;

// Time limits of the update service's requests. Defaults: a dead or silent server cannot hold
// an update run for long, while a large chunk on a slow line still gets through.
struct ClientLimits {
    std::chrono::milliseconds connectTimeout{10'000};      // every request
    std::chrono::milliseconds indexTimeout{60'000};        // whole index request
    std::chrono::milliseconds chunkTimeout{600'000};       // whole chunk request
    long chunkLowSpeedBytes = 1024;                        // a chunk slower than this...
    std::chrono::seconds chunkLowSpeedTime{30};            // ...for this long is abandoned
    // A blocklist source larger than this is refused (its last good copy stays): the largest
    // public lists are a few tens of megabytes.
    uint64_t sourceMaxBytes = 64ull << 20;
};

struct UpdateService {
    std::string indexURL;      // the index: one typed-stream list of chunk names
    std::string chunkBaseURL;  // chunk address = this + "chunks/" + name
};

// A chunk name: non-empty, hexadecimal digits only (it becomes a file name).
bool isChunkName(std::string_view name);

class UpdateClient {
public:
    struct NeededResult {
        bool needed = true;
        std::vector<std::string> chunkIndex;
        Error error;
    };

    // `cancel`, when given, aborts transfers in progress once it turns true.
    explicit UpdateClient(UpdateService service, ClientLimits limits = {},
                          const std::atomic<bool>* cancel = nullptr);

    // Fetches and decodes the index; rejects it whole if any entry is not a chunk name.
    Result<std::vector<std::string>> Index() const;
    // The index, and whether any of its chunks is missing from `cachePath`.
    NeededResult Needed(const std::string& cachePath) const;
    // Downloads the missing chunks into `cachePath`, then writes all indexed chunks, in order,
    // into `outputFilePath`.
    Error Get(const std::string& cachePath, const std::string& outputFilePath,
              const std::vector<std::string>& chunkIndex) const;

    std::string chunkURL(std::string_view name) const;

private:
    Error download(HttpClient& http, const std::string& cachePath, const std::string& name) const;

    UpdateService service_;
    ClientLimits limits_;
    const std::atomic<bool>* cancel_;
};

}  // namespace sv::update
