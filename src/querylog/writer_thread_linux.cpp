// The writer thread's processor time and priority on Linux.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "querylog/log_writer.h"

namespace sv {

uint64_t writerThreadCpuNanos() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void prepareWriterThread(bool lowPriority) {
    pthread_setname_np(pthread_self(), "sv-querylog");  // as `top -H` and debuggers show it
    // Linux gives each thread its own nice value: under full load the DNS threads come first,
    // and rows the writer cannot take in time are dropped instead of answers delayed.
    if (lowPriority) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

}  // namespace sv
