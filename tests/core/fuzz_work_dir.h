// The scratch directory of a file-reading fuzz target: in memory where the system offers it, so
// that the saves' flushes to disk do not set the pace, and removed when the fuzzer exits.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sv::testing {

inline const std::string& fuzzWorkDir() {
    // Never destroyed, so the exit handler still has it after the statics are gone.
    static const std::string* dir = [] {
        struct stat st{};
        std::string tmpl = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
        tmpl += "/sv-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        return new std::string(tmpl);
    }();
    static const bool cleanup = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
    }) == 0;
    (void)cleanup;
    return *dir;
}

}  // namespace sv::testing
