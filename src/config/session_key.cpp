// The web admin's cookie signing key: configured, or generated once and kept beside the data.
#include <cstdio>

#include "config/config.h"
#include "core/crypto.h"
#include "core/file.h"
#include "core/log.h"
#include "core/text.h"

namespace sv {
namespace {

constexpr size_t kKeySize = 32;

}  // namespace

Result<std::string> loadSessionKey(const Config& config) {
    Result<std::string> r;
    r.value = config.sessionKey();
    if (!r.value.empty()) return r;

    const std::string path = joinPath({config.dataPath(), "session.key"});
    Result<std::string> stored = readFile(path);
    if (!stored.error && stored.value.size() == kKeySize) {
        // Keep it owner-only even if someone widened the permissions; the key serves either way.
        (void)restrictToOwner(path);
        r.value = std::move(stored.value);
        return r;
    }

    r.value.resize(kKeySize);
    if (!crypto::randomBytes(r.value.data(), kKeySize)) {
        r.value.clear();
        r.error = Error("session key: no random bytes available");
        return r;
    }
    // A file that exists but cannot be read is left alone: the fresh key serves this run only.
    if (stored.error && !stored.error.is(ErrorKind::NotFound)) {
        r.error = stored.error;
        return r;
    }
    // A file of the wrong size is kept aside and replaced; writing it new makes it owner-only
    // from the start.
    if (!stored.error) {
        Error wrongSize(format("session key: %d bytes instead of %d", stored.value.size(), kKeySize));
        if (keepDamagedFile(path, wrongSize).error) std::remove(path.c_str());
    }
    r.error = writeFileAtomic(path, r.value, 0600);
    if (!r.error) (void)restrictToOwner(path);
    return r;
}

}  // namespace sv
