// The backup archive's container: a tar file (POSIX ustar, regular files only) compressed with
// gzip, written and read by this small code so that every length is checked against the bytes
// actually there. A damaged, truncated or oversized archive is an error, never a partial read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv::backup {

struct ArchiveFile {
    std::string name;  // "part/file", '/'-separated, relative
    std::string bytes;
};

struct ArchiveLimits {
    std::size_t maxFiles = 10000;
    uint64_t maxTotalBytes = 512ull << 20;  // the unpacked tar file, headers included
};

// The files as one gzip-compressed tar file; the same files and `mtime` give the same bytes.
// Fails on a name that cannot be stored (too long, or not a plain relative path).
Result<std::string> writeArchive(const std::vector<ArchiveFile>& files, int64_t mtime);

// The regular files of the archive, in their order. Directory entries are skipped; links,
// devices and extended headers are refused, as are unsafe names (absolute, "..", backslashes),
// a name given twice, a bad header checksum, a truncated stream and bytes after the end.
Result<std::vector<ArchiveFile>> readArchive(std::string_view gzipBytes, const ArchiveLimits& limits = {});

// Whether `name` is one the archive takes: non-empty '/'-separated segments, none "." or "..",
// no backslash, no control characters.
bool safeArchiveName(std::string_view name);

}  // namespace sv::backup
