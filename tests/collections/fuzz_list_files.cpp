// libFuzzer entry point for the readers of outside files (built only with clang): the first
// byte chooses the update file reader or the external list reader, the rest is the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "collections/store.h"
#include "collections/update_file.h"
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
        // The same bytes in small pieces (the rest of the first byte sets their size), so records
        // cut between pieces are read too.
        size_t piece = (data[0] >> 1) + 1;
        std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
        sv::UpdateFileReader reader;
        sv::Error err;
        for (size_t at = 0; at < file.size() && !err; at += piece)
            err = reader.feed(file.substr(at, piece), [](std::string_view) {});
        if (!err) (void)reader.finish();
    }
    return 0;
}
