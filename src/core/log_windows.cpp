// The stack trace in the critical log line: return addresses only (the program carries no
// symbol table a user could read them with), relative to the program's load address so they
// match a map file of the build.
#include <windows.h>

#include <cstdio>

#include "core/log.h"

namespace sv {

std::string stackTrace() {
    void* frames[64];
    USHORT n = ::CaptureStackBackTrace(1, 64, frames, nullptr);
    auto base = reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr));
    std::string out;
    for (USHORT i = 0; i < n; ++i) {
        char line[48];
        std::snprintf(line, sizeof line, "sorvanta.exe+0x%llx\n",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
        out += line;
    }
    return out;
}

}  // namespace sv
