// The stack trace in the critical log line, from glibc's backtrace.
#include <execinfo.h>

#include <cstdlib>

#include "core/log.h"

namespace sv {

std::string stackTrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 1; i < n; ++i) {
        out += symbols ? symbols[i] : "?";
        out += '\n';
    }
    std::free(symbols);
    return out;
}

}  // namespace sv
