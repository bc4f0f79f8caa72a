// libFuzzer entry point for the readers of outside files (built only with clang): the first
// byte chooses the update file reader or the external list reader, the rest is the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "collections/store.h"
#include "collections/update_store.h"
#include "core/log.h"
#include "../core/fuzz_work_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    sv::Logger::global().setMinimumLevel(sv::Level::Off);
    bool listFile = data[0] & 1;
    std::string path = sv::testing::fuzzWorkDir() + (listFile ? "/list.blk" : "/blocklist");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
    }
    if (listFile) {
        sv::Store store(sv::testing::fuzzWorkDir());
        (void)store.LoadFiles(".blk");
        (void)store.String();
    } else {
        sv::UpdateStore store(path);
        (void)store.Load();
        (void)store.ItemsArray();
    }
    return 0;
}
