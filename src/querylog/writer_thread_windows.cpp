// The writer thread's processor time and priority on Windows.
#include <windows.h>

#include "querylog/log_writer.h"

namespace sv {

uint64_t writerThreadCpuNanos() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& f) { return (uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
}

void prepareWriterThread(bool lowPriority) {
    // Under full load the DNS threads come first; rows the writer cannot take in time are dropped.
    if (lowPriority) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace sv
