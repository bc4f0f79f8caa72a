// The process figures on Linux: glibc's heap, /proc.
#include <malloc.h>

#include <fstream>

#include "admin/figures.h"

namespace sv {

HeapFigures readHeapFigures() {
    // glibc's arenas plus its separately mapped large blocks make up the heap.
    struct mallinfo2 mi = mallinfo2();
    HeapFigures f;
    f.sys = static_cast<int64_t>(mi.arena + mi.hblkhd);
    f.alloc = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
    f.idle = static_cast<int64_t>(mi.fordblks);
    return f;
}

int64_t numTasks() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            try {
                return std::stoll(line.substr(8));
            } catch (...) {
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace sv
