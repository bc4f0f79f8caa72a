// libFuzzer entry point for the local names readers (built only with clang): the first byte
// chooses the hosts-file reader or the local names file reader; what they accept is compiled
// and looked up with the rest of the input as query names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localnames/hosts_file.h"
#include "localnames/local_names.h"
#include "localnames/local_names_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    using namespace sv::localnames;
    LocalNamesData names;
    std::vector<LocalRecord> hosts;
    if (data[0] & 1) hosts = parseHosts(text).records;
    else names = decodeLocalNames(text, {}).data;
    names.answerPrivateReverse = data[0] & 2;
    auto compiled = LocalNames::compile(names, hosts);
    // Every line of the input as a query name, escapes and all.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        (void)compiled->find(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return 0;
}
