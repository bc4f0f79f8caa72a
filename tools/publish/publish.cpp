// Domain list parsing, update file encoding, content-defined chunking and the output tree.
#include "tools/publish/publish.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "collections/list_format.h"
#include "core/file.h"
#include "core/text.h"
#include "typedstream/typedstream.h"

namespace sv::publish {
namespace {

// The gear table of the rolling hash. Fixed for all time: changing it moves every boundary,
// and every client would download the whole list again.
const std::array<uint64_t, 256>& gearTable() {
    // Built once on first call, and each of the 256 entries is the next splitmix64 output.
    static const std::array<uint64_t, 256> table = [] {
        std::array<uint64_t, 256> t{};
        uint64_t x = 0x5356'5550'4441'5445ull;  // splitmix64 from a fixed seed
        for (auto& v : t) {
            x += 0x9e3779b97f4a7c15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            v = z ^ (z >> 31);
        }
        return t;
    }();
    return table;
}

// Decodes the four bytes at pos as an unsigned little-endian length, the inverse of the prefix
// encodeUpdateFile writes; the caller must ensure pos + 3 is in range.
uint32_t readLength(std::string_view bytes, size_t pos) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + 3])) << 24;
}

// Creates the directory and any missing parents.
Error makeDirectory(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error("mkdir " + path + ": " + ec.message());
    if (!isDirectory(path)) return Error("mkdir " + path + ": not a directory");
    return {};
}

}  // namespace

DomainList readDomainList(std::string_view text) {
    DomainList list;
    ListReader reader;
    std::unordered_set<std::string> seen;
    // Keeps the first occurrence of each name and only counts later ones; seen holds its own
    // string copy of every kept name.
    auto take = [&](std::string_view name) {
        if (!seen.emplace(name).second) {
            ++list.duplicates;
        } else {
            list.names.emplace_back(name);
        }
    };
    reader.feed(text, take);
    reader.finish(take);
    list.skipped = reader.counts().skipped();
    return list;
}

std::string encodeUpdateFile(const std::vector<std::string>& names) {
    size_t total = 0;
    // Sizes the output exactly first, so the appends never reallocate; for example, "a.com" adds 4
    // + 5 = 9 bytes, written as 05 00 00 00 and then the name.
    for (const auto& n : names) total += 4 + n.size();
    std::string out;
    out.reserve(total);
    for (const auto& n : names) {
        auto len = static_cast<uint32_t>(n.size());
        for (int i = 0; i < 4; ++i) out += static_cast<char>((len >> (8 * i)) & 0xff);
        out += n;
    }
    return out;
}

std::vector<std::string_view> cutChunks(std::string_view file, const ChunkParams& params) {
    const auto& gear = gearTable();
    // This is the expected number of bytes past minSize before a hash cut; it falls back to 1 when
    // averageSize is not above minSize, which makes every eligible record end a cut.
    const size_t extra = params.averageSize > params.minSize ? params.averageSize - params.minSize : 1;
    std::vector<std::string_view> chunks;
    size_t chunkStart = 0;
    size_t pos = 0;
    uint64_t hash = 0;  // rolls over every byte; never reset, so boundaries depend on content only
    while (pos < file.size()) {
        size_t recordStart = pos;
        size_t recordEnd = file.size();
        // With fewer than four bytes left, or a length that runs past the end, the rest of the
        // file counts as one record, so a truncated tail lands in the last chunk.
        if (file.size() - pos >= 4) {
            uint64_t len = readLength(file, pos);
            if (len <= file.size() - pos - 4) recordEnd = pos + 4 + len;
        }
        // Each byte shifts the hash left once, so a byte's contribution is gone after 64 more
        // bytes and the hash reflects only the latest 64 bytes.
        for (; pos < recordEnd; ++pos) hash = (hash << 1) + gear[static_cast<unsigned char>(file[pos])];

        const size_t size = pos - chunkStart;
        // Below minSize no cut is considered, except at the end of the file, where the remainder
        // must be emitted.
        if (size < params.minSize && pos < file.size()) continue;
        // Cut with probability (record length / extra): the top 53 bits of the hash, taken as
        // a fraction, against that ratio.
        const uint64_t recordLen = pos - recordStart;
        // The 128-bit products stay exact where 64 bits could overflow. With extra 49152 (the
        // defaults), a 12-byte record cuts with probability 12/49152, about 1 in 4096, so cuts
        // average one per 49152 bytes past minSize.
        const bool hashCut = static_cast<unsigned __int128>(hash >> 11) * extra <
                             static_cast<unsigned __int128>(recordLen) << 53;
        // maxSize is checked only at record ends, so a chunk can exceed it by up to one record.
        if (hashCut || size >= params.maxSize || pos == file.size()) {
            chunks.push_back(file.substr(chunkStart, size));
            chunkStart = pos;
        }
    }
    return chunks;
}

std::string chunkName(std::string_view chunk) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(chunk.data(), chunk.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    // SHA-256 gives 32 digest bytes and therefore 64 hex characters, high nibble first.
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

Result<PublishSummary> publish(std::string_view listText, const std::string& outDir, const ChunkParams& params) {
    Result<PublishSummary> r;
    PublishSummary& s = r.value;
    DomainList list = readDomainList(listText);
    s.names = list.names.size();
    s.skipped = list.skipped;
    s.duplicates = list.duplicates;

    const std::string chunksDir = outDir + "/chunks";
    if ((r.error = makeDirectory(outDir))) return r;
    if ((r.error = makeDirectory(chunksDir))) return r;

    const std::string file = encodeUpdateFile(list.names);
    // The names are not needed once encoded, so their memory is released before chunking.
    list.names.clear();
    list.names.shrink_to_fit();
    s.bytes = file.size();

    std::vector<std::string> index;
    for (std::string_view chunk : cutChunks(file, params)) {
        std::string name = chunkName(chunk);
        std::string path = chunksDir + "/" + name;
        if (statPath(path)) {
            if ((r.error = writeFileAtomic(path, chunk, 0644))) return r;
            ++s.newChunks;
            s.newBytes += chunk.size();
        }
        // Every chunk is listed in order, whether newly written or already present, so the index
        // describes the whole update file.
        index.push_back(std::move(name));
    }
    s.chunks = index.size();

    std::string encoded;
    typedstream::Encoder encoder(encoded);
    if ((r.error = encoder.encodeStringList(index))) return r;
    r.error = writeFileAtomic(outDir + "/index", encoded, 0644);
    return r;
}

}  // namespace sv::publish
