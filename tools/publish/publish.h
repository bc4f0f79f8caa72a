// Building an update service: a domain list becomes an update file, cut into content-defined
// chunks named by their SHA-256 digest, plus an index that lists the chunk names in order.
//
// Output layout (serve OUT with any static web server):
//   OUT/index           one typed-stream list of chunk names
//   OUT/chunks/<name>   the chunk bytes; joined in index order they give the update file
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv::publish {

// Chunk boundaries fall only between records. A chunk is cut at a record end once it holds
// at least minSize bytes, where a rolling hash of the last bytes says so (on average after
// averageSize - minSize more bytes), or at the first record end at or past maxSize.
struct ChunkParams {
    size_t minSize = 16 * 1024;
    size_t averageSize = 64 * 1024;
    size_t maxSize = 256 * 1024;
};

struct DomainList {
    std::vector<std::string> names;  // valid, lower case, first-seen order, no duplicates
    size_t skipped = 0;              // invalid names, localhost-style entries, unusable rules
    size_t duplicates = 0;
};

// A hosts file, a plain list or an adblock-style list (see collections/list_format.h).
DomainList readDomainList(std::string_view text);

// The update file: per name a signed 32-bit little-endian length, then its bytes.
std::string encodeUpdateFile(const std::vector<std::string>& names);

// Cuts an update file into chunks at record ends. A file that ends inside a record keeps the
// rest in the last chunk.
std::vector<std::string_view> cutChunks(std::string_view updateFile, const ChunkParams& params = {});

// Lower-case hex SHA-256 digest of the chunk.
std::string chunkName(std::string_view chunk);

struct PublishSummary {
    size_t names = 0;
    size_t skipped = 0;
    size_t duplicates = 0;
    size_t chunks = 0;
    size_t newChunks = 0;  // chunks that were not in OUT/chunks yet
    uint64_t bytes = 0;    // size of the update file
    uint64_t newBytes = 0;
};

// Writes the chunks (new ones only) and then the index, each replaced atomically, so a client
// never sees an index that names a chunk not yet written.
Result<PublishSummary> publish(std::string_view listText, const std::string& outDir,
                               const ChunkParams& params = {});

}  // namespace sv::publish
