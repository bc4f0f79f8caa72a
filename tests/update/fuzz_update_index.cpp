// libFuzzer entry point for the update index: a typed-stream list of chunk names, each of which
// becomes a file name in the cache directory and part of a download address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "typedstream/typedstream.h"
#include "update/update_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const sv::update::UpdateClient client(sv::update::UpdateService{"http://127.0.0.1:9/index", "http://127.0.0.1:9/"});
    std::string_view body(reinterpret_cast<const char*>(data), size);
    sv::typedstream::Decoder decoder(body);
    std::vector<std::string> index;
    if (decoder.decodeStringList(index)) return 0;
    for (const std::string& name : index) {
        if (!sv::update::isChunkName(name)) continue;
        // An accepted name can neither leave the cache directory nor change the address's path.
        if (name.find_first_of("/\\.%?#") != std::string::npos) std::abort();
        if (client.chunkURL(name) != "http://127.0.0.1:9/chunks/" + name) std::abort();
    }
    return 0;
}
