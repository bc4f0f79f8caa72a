#include "core/process_limits.h"

#include <sched.h>
#include <sys/resource.h>

#include <thread>

namespace sv {

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
    // An unlimited hard limit is more than the kernel grants one process (fs.nr_open).
    limit.rlim_cur = 65536;
    setrlimit(RLIMIT_NOFILE, &limit);
}

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace sv
