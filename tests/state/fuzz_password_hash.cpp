// libFuzzer entry point for the stored password hash: the hash form read from "profile.dat" and
// checked against a presented password. Input: one byte giving the password's length, the
// password, then the stored hash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/file.h"
#include "core/log.h"
#include "../core/fuzz_work_dir.h"
#include "state/profile.h"
#include "typedstream/typedstream.h"

namespace {

// Costs above this take longer per check than a fuzzing run can spend; the parsing of the form
// is the same at every cost.
bool costWithinReach(std::string_view hash) {
    if (hash.size() < 7 || hash[0] != '$' || hash[3] != '$') return true;
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return true;
    return (hash[4] - '0') * 10 + (hash[5] - '0') <= 6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    sv::Logger::global().setMinimumLevel(sv::Level::Off);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view password = rest.substr(0, data[0]);
    std::string_view hash = rest.substr(password.size());
    if (!costWithinReach(hash)) return 0;

    std::string file;
    sv::typedstream::Encoder enc(file);
    if (enc.encodeText(sv::profileSignature) || enc.encodeInt(sv::profileVersion) || enc.encodeBytes(hash)) return 0;
    const std::string path = sv::testing::fuzzWorkDir() + "/profile.dat";
    if (sv::writeFileAtomic(path, file)) std::abort();

    sv::Profile profile(path);
    if (profile.Load()) std::abort();
    auto [match, why] = profile.CheckPassword(password);
    if (match == static_cast<bool>(why)) std::abort();  // a match has no reason, a refusal has one
    return 0;
}
