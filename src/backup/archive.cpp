// tar (ustar) and gzip (zlib) for backup archives.
#include "backup/archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/log.h"
#include "core/text.h"

namespace sv::backup {
namespace {

// Tar works in 512-byte blocks: each header takes one block, and each file's data is padded with
// NULs up to a multiple of this size.
constexpr std::size_t kBlock = 512;
// A path of up to 100 bytes fits in the name field alone. A longer path is split at a '/' into the
// 155-byte prefix and the name, so at most 256 bytes can be stored.
constexpr std::size_t kNameField = 100;
constexpr std::size_t kPrefixField = 155;

// A header field's byte offset within the 512-byte block, and its width.
struct HeaderField {
    std::size_t offset, length;
};
// The ustar header fields written or read here. The numeric ones (mode, ids, size, mtime,
// checksum) hold octal text.
constexpr HeaderField kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kType{156, 1}, kMagic{257, 6}, kVersion{263, 2}, kPrefix{345, 155};

// Every refusal while reading goes through here, so all such messages start the same way.
Error damaged(std::string_view why) { return Error("The backup archive is damaged: " + std::string(why)); }

// Writes `value` as zero-padded octal that fills the field less one byte, then a NUL. For example,
// kMode (8 bytes) with 0644 becomes "0000644" followed by NUL.
void putOctal(char* block, HeaderField f, uint64_t value) {
    // Digits, then a NUL: the field's length less one digit.
    std::string digits(f.length - 1, '0');
    // Fills digits from the right and stops once `value` reaches zero, so the untouched leading
    // digits stay '0'. `i-- > 0` tests before it decrements, so index 0 is reached too.
    for (std::size_t i = digits.size(); i-- > 0 && value;) {
        digits[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    std::memcpy(block + f.offset, digits.data(), digits.size());
    block[f.offset + f.length - 1] = '\0';
}

// Octal digits, optionally surrounded by blanks and ended by NUL; anything else is refused.
bool readOctal(const char* block, HeaderField f, uint64_t& value) {
    // Reads the field's full width, so a field with no NUL terminator is still bounded by its
    // length.
    std::string_view text(block + f.offset, f.length);
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t digits = 0;
    value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i, ++digits) {
        // Refuses before the multiply if any of the top four bits are set, so `value * 8 + 7`
        // always fits in 64 bits.
        if (value >> 60) return false;
        value = value * 8 + static_cast<uint64_t>(text[i] - '0');
    }
    // After the digits, only blanks and NULs may follow. A field such as "12x" is refused.
    for (; i < text.size(); ++i)
        if (text[i] != ' ' && text[i] != '\0') return false;
    // A field with no digit at all (all blanks or all NULs) is refused, not read as zero.
    return digits > 0;
}

// The text up to the first NUL, or the whole field when it has none. A 100-byte name fills the
// name field with no terminator.
std::string_view cString(const char* block, HeaderField f) {
    std::string_view text(block + f.offset, f.length);
    return text.substr(0, text.find('\0'));
}

// Sums all 512 bytes as unsigned values, counting the checksum field as eight blanks (8 × 32 =
// 256). Writer and reader therefore get the same sum whatever the field holds.
uint64_t checksumOf(const char* block) {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        bool inField = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
        sum += inField ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
    }
    return sum;
}

// The name split over the prefix and name fields: the name field alone when it fits.
bool splitName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
    if (name.size() <= kNameField) {
        prefix = {};
        rest = name;
        return true;
    }
    // The prefix ends at a '/', which is not stored.
    for (std::size_t slash = std::min(name.size() - 1, kPrefixField); slash > 0; --slash) {
        if (name[slash] != '/') continue;
        if (name.size() - slash - 1 > kNameField) return false;
        prefix = name.substr(0, slash);
        rest = name.substr(slash + 1);
        // A path ending in '/' would leave an empty name part, so it is refused.
        return !rest.empty();
    }
    // No '/' at indexes 1 to 155 gives no usable split. A leading slash at index 0 is never used.
    return false;
}

// Compresses in a single deflate call with Z_FINISH. The output buffer is sized by deflateBound,
// so one pass is meant to hold the whole stream. Compression level 6 and memLevel 8 are fixed.
Result<std::string> gzip(std::string_view data) {
    Result<std::string> r;
    z_stream z{};
    // windowBits 15 + 16: a gzip member; its header has no file name and a zero time.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        r.error = Error("gzip: cannot start compressing");
        return r;
    }
    r.value.resize(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(r.value.data());
    z.avail_out = static_cast<uInt>(r.value.size());
    int rc = deflate(&z, Z_FINISH);
    // Trims to the bytes actually produced, on failure as well.
    r.value.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) r.error = Error("gzip: compressing failed");
    return r;
}

// Inflates in 64 KiB chunks and checks the running total against `maxBytes` before appending each
// chunk, so an archive that expands greatly stops at the limit rather than filling memory.
Result<std::string> gunzip(std::string_view data, uint64_t maxBytes) {
    Result<std::string> r;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        r.error = Error("gzip: cannot start decompressing");
        return r;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buffer[64 * 1024];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        std::size_t produced = sizeof buffer - z.avail_out;
        // The check comes before the append, so the output may reach exactly `maxBytes` but never
        // exceed it.
        if (r.value.size() + produced > maxBytes) {
            inflateEnd(&z);
            r.error = Error(format("The backup archive unpacks to more than %d bytes", maxBytes));
            return r;
        }
        r.value.append(buffer, produced);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended before the stream did
    }
    // Input left after Z_STREAM_END (a second gzip member, or trailing bytes) is refused below.
    std::size_t left = z.avail_in;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) {
        if (left != 0) r.error = damaged("data after the end of the compressed stream");
        return r;
    }
    // Z_BUF_ERROR and Z_OK mean the input ran out before the stream ended. Any other code means a
    // bad header or corrupt data.
    r.error = (rc == Z_BUF_ERROR || rc == Z_OK) ? damaged("the file is truncated")
                                                : damaged("not a gzip-compressed file, or its data is corrupt");
    return r;
}

// True for an empty view as well.
bool allZero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

}  // namespace

// Checks the whole string first, then each '/'-separated segment. For example, "a//b" fails on its
// empty segment and "a/../b" on "..". Bytes of 0x80 and above are allowed.
bool safeArchiveName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') return false;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        // For the last segment, npos used as the length takes the rest of the string.
        std::string_view segment = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Writes each file as a header block plus padded data, then two zero blocks, and gzips the result.
// Mode 0644 and uid/gid 0 are fixed, so only the names, contents and `mtime` decide the bytes. A
// negative `mtime` is clamped to 0.
Result<std::string> writeArchive(const std::vector<ArchiveFile>& files, int64_t mtime) {
    Result<std::string> r;
    std::string tar;
    for (const ArchiveFile& f : files) {
        std::string_view prefix, rest;
        if (!safeArchiveName(f.name) || !splitName(f.name, prefix, rest)) {
            r.error = Error("cannot store \"" + f.name + "\" in a backup: the name is too long or not a plain path");
            return r;
        }
        // Zero-initialised, so every unused field and terminator is already NUL.
        char block[kBlock] = {};
        // copy(), not memcpy: an empty prefix has no data pointer at all.
        rest.copy(block + kName.offset, rest.size());
        prefix.copy(block + kPrefix.offset, prefix.size());
        putOctal(block, kMode, 0644);
        putOctal(block, kUid, 0);
        putOctal(block, kGid, 0);
        putOctal(block, kSize, f.bytes.size());
        putOctal(block, kMtime, static_cast<uint64_t>(std::max<int64_t>(0, mtime)));
        block[kType.offset] = '0';
        // "ustar" with its NUL (six bytes) and version "00" mark a POSIX ustar header.
        std::memcpy(block + kMagic.offset, "ustar", 6);
        std::memcpy(block + kVersion.offset, "00", 2);
        // The checksum field: six octal digits, a NUL and a blank.
        uint64_t sum = checksumOf(block);
        // A 7-byte field gives six octal digits and a NUL. The largest possible sum, 512 × 255 =
        // 130560, is well below 0777777.
        putOctal(block, HeaderField{kChecksum.offset, 7}, sum);
        block[kChecksum.offset + 7] = ' ';
        tar.append(block, kBlock);
        tar += f.bytes;
        // For example, a 700-byte file gets (512 − 188) % 512 = 324 bytes of padding, which ends
        // at 1024. A 512-byte file gets (512 − 0) % 512 = 0.
        tar.append((kBlock - f.bytes.size() % kBlock) % kBlock, '\0');
    }
    // The end-of-archive marker: two blocks of zeros.
    tar.append(2 * kBlock, '\0');
    return gzip(tar);
}

namespace {

// Each pass reads one header and drops that header plus its padded data from `rest`. The first
// problem found ends the read with an error.
Result<std::vector<ArchiveFile>> readTar(std::string_view rest, const ArchiveLimits& limits) {
    Result<std::vector<ArchiveFile>> r;
    // The names already taken, after any trailing '/' is stripped, used to refuse a repeated
    // entry.
    std::set<std::string, std::less<>> names;
    for (;;) {
        if (rest.size() < kBlock) {
            r.error = damaged("the end-of-archive marker is missing");
            return r;
        }
        const char* block = rest.data();
        if (allZero(rest.substr(0, kBlock))) {
            // Two zero blocks end the archive; only zero padding may follow them.
            if (rest.size() < 2 * kBlock || !allZero(rest.substr(kBlock, kBlock)) || !allZero(rest.substr(2 * kBlock))) {
                r.error = damaged("the end-of-archive marker is incomplete or followed by data");
                return r;
            }
            return r;
        }
        uint64_t checksum = 0, size = 0;
        // The checksum is checked first, so the other fields of a random or shifted block are
        // never interpreted.
        if (!readOctal(block, kChecksum, checksum) || checksum != checksumOf(block)) {
            r.error = damaged("a header's checksum does not match");
            return r;
        }
        // cString stops at the NUL, so both "ustar\0" and "ustar " (followed by other bytes) pass
        // this test.
        if (!startsWith(cString(block, kMagic), "ustar")) {
            r.error = damaged("not a ustar archive");
            return r;
        }
        // `rest` holds at least one block here, so `rest.size() - kBlock` cannot wrap around.
        if (!readOctal(block, kSize, size) || size > rest.size() - kBlock) {
            r.error = damaged("an entry is longer than the data left");
            return r;
        }
        std::string name(cString(block, kPrefix));
        if (!name.empty()) name += '/';
        name += cString(block, kName);
        char type = block[kType.offset];
        // Rounds up to whole blocks. For example, size 700 gives 1024 and size 0 gives 0.
        uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        // The padding must be present too, not only the data.
        if (padded > rest.size() - kBlock) {
            r.error = damaged("an entry is longer than the data left");
            return r;
        }
        std::string_view body = rest.substr(kBlock, size);
        rest.remove_prefix(kBlock + padded);
        // Directory entries are skipped before any name check, so their names are neither checked
        // nor recorded.
        if (type == '5') continue;  // a directory: its files say all
        if (type != '0' && type != '\0') {
            r.error = damaged(format("\"%s\" is not a regular file (entry type '%s')", name, std::string(1, type)));
            return r;
        }
        // A regular entry written as "dir/file/" is stored as "dir/file".
        if (!name.empty() && name.back() == '/') name.pop_back();
        if (!safeArchiveName(name)) {
            r.error = damaged("an entry has an unsafe name");
            return r;
        }
        if (!names.insert(name).second) {
            r.error = damaged("\"" + name + "\" is in it twice");
            return r;
        }
        // Counts only the regular files kept. Entry number maxFiles + 1 refuses the whole archive.
        if (r.value.size() >= limits.maxFiles) {
            r.error = damaged(format("more than %d files", limits.maxFiles));
            return r;
        }
        // The body is copied out of the tar buffer, which is released when readArchive returns.
        r.value.push_back({std::move(name), std::string(body)});
    }
}

}  // namespace

// Decompression is bounded by maxTotalBytes, which covers headers and padding as well as file
// data.
Result<std::vector<ArchiveFile>> readArchive(std::string_view gzipBytes, const ArchiveLimits& limits) {
    Result<std::vector<ArchiveFile>> r;
    Result<std::string> tar = gunzip(gzipBytes, limits.maxTotalBytes);
    if (tar.error) {
        r.error = std::move(tar.error);
        return r;
    }
    r = readTar(tar.value, limits);
    // Files already collected are dropped, so an error never comes with a partial list.
    if (r.error) r.value.clear();
    return r;
}

}  // namespace sv::backup
