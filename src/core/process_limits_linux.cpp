#include "core/process_limits.h"

#include <sys/resource.h>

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

}  // namespace sv
