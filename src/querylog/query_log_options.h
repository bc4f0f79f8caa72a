// The query log's settings: where it is, what it keeps of the clients, how long and how much.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sv {

class Config;

// What a row keeps of the client: the whole address and its name; the address cut to its
// network (IPv4 /24, IPv6 /56) without the name; or neither. The group is always kept.
enum class ClientLogging { Full, Anonymised, None };

struct QueryLogOptions {
    bool enabled = true;  // off: rows are not kept (the file stays, and can still be searched)
    std::string path;     // the database file
    ClientLogging clients = ClientLogging::Full;
    int64_t retentionDays = 30;
    int64_t maxBytes = int64_t{1} << 30;

    // The writer: a commit every interval or every so many rows, whichever comes first; a look
    // at the rings every poll interval; a new try this long after a pause.
    std::chrono::milliseconds batchInterval{1000};
    size_t batchRows = 200'000;
    std::chrono::milliseconds pollInterval{5};
    std::chrono::milliseconds retryInterval{2000};
    size_t ringCapacity = 4096;  // rows per producing thread
    bool lowPriority = true;     // the writer yields the processor to the DNS threads

    // Tests and benchmarks: the clock (microseconds since the Unix epoch), and a page limit that
    // makes the file "full" early.
    int64_t (*now)() = nullptr;
    int64_t maxPageCount = 0;
};

// The settings from the configuration keys QueryLog, QueryLogClients, QueryLogRetentionDays and
// QueryLogMaxBytes, with the file "querylog.db" in DataPath. An invalid value keeps its default
// and is named in `error` (one text for all of them), for the caller to log.
Result<QueryLogOptions> queryLogOptions(const Config& config);

std::string_view clientLoggingText(ClientLogging c);

}  // namespace sv
