// Signature and version at the head of the settings and profile files.
#include "state/data_file.h"

#include <string>

#include "core/log.h"

namespace sv {

// Reads the signature as a text value, then the version as an integer; a decode error (end of
// input, a value of another type) is returned unchanged. Older versions pass, so the caller reads
// them.
Error readDataFileHeader(typedstream::Decoder& dec, std::string_view signature, int64_t newestVersion,
                         std::string_view kind) {
    std::string found;
    if (Error e = dec.decodeText(found)) return e;
    if (found != signature) return Error("cannot read non-" + std::string(kind) + " data file");
    int64_t version = 0;
    if (Error e = dec.decodeInt(version)) return e;
    if (version > newestVersion) return Error(format("%s version %d is too new to read", kind, version));
    return {};
}

// Written in the order readDataFileHeader reads.
Error writeDataFileHeader(typedstream::Encoder& enc, std::string_view signature, int64_t version) {
    if (Error e = enc.encodeText(signature)) return e;
    return enc.encodeInt(version);
}

}  // namespace sv
