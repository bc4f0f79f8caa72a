// Error construction from system error numbers.
#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace sv {

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
    std::string text;
    // The extra 40 bytes leave room for the separators and a typical strerror text.
    text.reserve(op.size() + path.size() + 40);
    text.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
    // For example, ("open", "/d/x", ENOENT) gives "open /d/x: " followed by the system's message,
    // with kind NotFound.
    ErrorKind kind = (err == ENOENT || err == ENOTDIR) ? ErrorKind::NotFound : ErrorKind::Generic;
    return Error(std::move(text), kind);
}

}  // namespace sv
