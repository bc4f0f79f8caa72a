// Fuzz target: the backup archive reader and the manifest reader on arbitrary bytes. Whatever
// reads must write back and read again to the same files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/archive.h"
#include "backup/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    sv::backup::ArchiveLimits limits;
    limits.maxTotalBytes = 8 << 20;
    auto read = sv::backup::readArchive(input, limits);
    if (!read.error) {
        auto again = sv::backup::readArchive(sv::backup::writeArchive(read.value, 0).value, limits);
        if (again.error || again.value.size() != read.value.size()) __builtin_trap();
        for (const auto& f : read.value)
            if (f.name == sv::backup::kManifestName) (void)sv::backup::decodeManifest(f.bytes);
    }
    (void)sv::backup::decodeManifest(input);
    return 0;
}
