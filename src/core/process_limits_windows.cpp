#include "core/process_limits.h"

#include <windows.h>

#include <bit>
#include <cstdint>
#include <thread>

namespace sv {

// Windows sockets count against no per-process open-file limit.
void raiseOpenFileLimit() {}

unsigned usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace sv
