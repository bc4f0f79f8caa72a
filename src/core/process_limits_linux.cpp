#include "core/process_limits.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

void lowerThreadPriority() {
    // On Linux a nice value belongs to the thread given by its id, not to the whole process.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
}

}  // namespace sv
