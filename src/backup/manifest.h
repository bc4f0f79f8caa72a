// The backup's manifest ("manifest.json", the archive's first file): the format version, the
// program that made it, and every part with its files' sizes and SHA-256 digests, so that a
// restore can check the whole archive before it changes anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv::backup {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kBackupFormat = "sorvanta backup";
// Raised when a change means an older program could not restore the archive correctly.
inline constexpr int64_t kBackupFormatVersion = 1;

struct ManifestFile {
    std::string name;    // the file's name within its part
    uint64_t size = 0;
    std::string sha256;  // hex
};

struct ManifestPart {
    std::string name;
    std::vector<ManifestFile> files;  // none: the part is empty (its file does not exist)
};

struct Manifest {
    int64_t formatVersion = kBackupFormatVersion;
    std::string version;  // the program's
    std::string created;  // UTC, "2024-05-01T12:00:00Z"
    bool secrets = false;  // whether secret parts were asked for
    std::vector<ManifestPart> parts;
};

std::string encodeManifest(const Manifest& manifest);

struct ManifestRead {
    Manifest manifest;
    Error error;
    bool tooNew = false;  // a newer format: `error` says so, formatVersion and version are set
};
ManifestRead decodeManifest(std::string_view text);

// A digest of the parts' contents alone (not when the backup was made): the same data gives the
// same tag, which is what a follower's conditional request compares.
std::string contentTag(const Manifest& manifest);

}  // namespace sv::backup
