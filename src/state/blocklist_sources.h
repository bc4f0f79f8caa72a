// BlocklistSources: the public lists the downloaded blocklist is built from, with what the last
// update run learnt about each, kept in one text file in the data directory.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv {

struct BlocklistSource {
    std::string url;
    int64_t lastSuccess = 0;  // seconds since the epoch of the last good fetch; 0: never
    int64_t names = 0;        // names taken from its last good copy
    int64_t skipped = 0;      // lines and names dropped from it
    std::string etag;         // validators of the cached copy, for a conditional GET
    std::string lastModified;
    std::string lastError;  // empty when the last attempt succeeded
    int64_t failingSince = 0;  // seconds since the epoch of the first failure since the last success; 0: none

    // The outcome of one attempt at `now` (seconds since the epoch).
    void recordFailure(std::string error, int64_t now);
    void recordSuccess(int64_t now);
};

// Now in the unit of a source's times: seconds since the epoch.
int64_t sourceTimeNow();

// Splits the configuration value of BlocklistSources (URLs separated by commas or blanks).
std::vector<std::string> splitSourceList(std::string_view text);

// An http or https URL with a host and only printable characters, else an error text.
Error validateSourceURL(std::string_view url);

// The file's text, and the URLs of a file's text (every line must be a valid source).
std::string encodeBlocklistSources(const std::vector<BlocklistSource>& sources);
Result<std::vector<std::string>> sourceURLsOf(std::string_view text);

class BlocklistSources {
public:
    // Reads `path`; when it does not exist the sources are `configured` (the first start).
    // Damaged lines are skipped.
    void initialize(std::string path, std::string_view configured);

    std::vector<BlocklistSource> List() const;
    // Adds a valid URL not yet listed and saves; the error text is for the page.
    Error Add(std::string_view url);
    // Removes the URL when listed and saves.
    Error Remove(std::string_view url);
    // Stores what a run learnt about the source with this URL (ignored when it was removed
    // meanwhile) without saving; the run saves once at its end.
    void Record(const BlocklistSource& source);
    Error Save() const;
    // The sources become these URLs, in this order (a restore); a URL listed before keeps what
    // was learnt about it. Saved at once.
    Error ReplaceURLs(const std::vector<std::string>& urls);

private:
    Error saveLocked() const;

    mutable std::mutex mu_;
    std::string path_;
    std::vector<BlocklistSource> sources_;
};

}  // namespace sv
