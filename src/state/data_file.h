// The head shared by the settings and profile files: a signature text, then a version number.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "typedstream/typedstream.h"

namespace sv {

// Reads the head; refuses a foreign signature ("cannot read non-<kind> data file") and a
// version newer than `newestVersion` ("<kind> version %d is too new to read").
Error readDataFileHeader(typedstream::Decoder& dec, std::string_view signature, int64_t newestVersion,
                         std::string_view kind);

Error writeDataFileHeader(typedstream::Encoder& enc, std::string_view signature, int64_t version);

}  // namespace sv
