// Fetching one blocklist source into its cached copy with a conditional GET, and reading a
// cached copy or an assembled update file into the set a new blocklist is built in.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "collections/list_format.h"
#include "core/error.h"
#include "state/blocklist_sources.h"
#include "update/update_client.h"

namespace sv {
class DomainSet;
}

namespace sv::update {

class HttpClient;

// The cached copy of a source: "src-" and eight hex digits of a hash of its URL (short, so the
// chunk clean-up leaves it alone).
std::string sourceCacheName(std::string_view url);
bool isSourceCacheName(std::string_view name);

enum class FetchOutcome { Fetched, NotModified, Failed };

// Fetches `source` into its cached copy in `cachePath`, replacing the copy only when a whole
// new one arrived (200 within the size cap). Updates the validators and lastError of `source`.
FetchOutcome fetchSource(HttpClient& http, BlocklistSource& source, const std::string& cachePath,
                         const ClientLimits& limits, const std::atomic<bool>* cancel);

// Where the names read from list and update files go: a new set, or the change to the live list.
class NameSink {
public:
    virtual void add(std::string_view name) = 0;
    // Forgets every name added so far.
    virtual void clear() = 0;

protected:
    ~NameSink() = default;
};

// Collects the names into a DomainSet.
class SetSink final : public NameSink {
public:
    explicit SetSink(DomainSet& set) : set_(set) {}
    void add(std::string_view name) override;
    void clear() override;

private:
    DomainSet& set_;
};

// Adds the names of a published list file to `sink`; the counts of what was read.
Result<ListCounts> addListFile(const std::string& path, NameSink& sink);
// Adds the names of an update file (length-prefixed records) to `sink`, as they stand.
Result<uint64_t> addUpdateFile(const std::string& path, NameSink& sink);

}  // namespace sv::update
