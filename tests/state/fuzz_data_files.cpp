// libFuzzer entry point for the data files the server keeps (settings, profile and the custom
// lists): the first byte chooses the kind, the rest is the file. Whatever loads must save and
// load again to the same content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "collections/store.h"
#include "core/file.h"
#include "core/log.h"
#include "../core/fuzz_work_dir.h"
#include "state/profile.h"
#include "state/settings.h"

namespace {

void roundTripSettings(const std::string& path) {
    sv::Settings settings(path);
    (void)settings.Load();
    if (settings.Save()) std::abort();
    sv::Settings again(path);
    if (again.Load() || again.String() != settings.String()) std::abort();
}

void roundTripProfile(const std::string& path) {
    sv::Profile profile(path);
    if (profile.Load()) return;
    if (profile.Save()) std::abort();
    sv::Profile again(path);
    if (again.Load()) std::abort();
}

void roundTripList(const std::string& path) {
    sv::Store store(path);
    (void)store.Load();
    if (store.Save()) std::abort();
    sv::Store again(path);
    if (again.Load() || again.Items() != store.Items()) std::abort();
    (void)again.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    sv::Logger::global().setMinimumLevel(sv::Level::Off);
    const std::string path = sv::testing::fuzzWorkDir() + "/data.dat";
    if (sv::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) std::abort();
    switch (data[0] % 3) {
        case 0: roundTripSettings(path); break;
        case 1: roundTripProfile(path); break;
        default: roundTripList(path); break;
    }
    return 0;
}
