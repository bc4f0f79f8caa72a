// Figures of the admin pages: grouped counts, uptimes, and the process's memory, processor and
// task counts for the about page and /metrics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sv {

// Decimal text with thousands separators: 1234567 -> "1,234,567", -1234 -> "-1,234".
std::string comma(int64_t value);

// "1d 1h 1m 1s", "1h 0m 0s", "59m 59s", "0s"; "" for a negative duration.
std::string formatUptime(int64_t nanoseconds);

// One snapshot of the heap: what was obtained from the system, what is allocated, what is
// obtained but unused.
struct HeapFigures {
    int64_t sys = 0;
    int64_t alloc = 0;
    int64_t idle = 0;
};
HeapFigures readHeapFigures();

// Threads of this process now ("Threads:" of /proc/self/status).
int64_t numTasks();

// The process's CPU time, start, memory and file descriptors, as /metrics exports them.
struct ProcessFigures {
    double cpuSeconds = 0;  // user and system
    double startTime = 0;   // Unix time
    double virtualBytes = 0;
    double residentBytes = 0;
    double openFds = 0;
    double maxFds = 0;
    bool ok = false;  // false: the figures could not be read, and none is exported
};
ProcessFigures readProcessFigures();

#ifndef _WIN32
// The figures in the text of /proc/<pid>/stat, with the boot time from the text of /proc/stat
// ("btime"; the start time stays 0 without it), in clock ticks and pages of the sizes given.
// The descriptor counts are not in these texts and stay 0. Not ok when the fields are missing
// or not numbers.
ProcessFigures parseProcessFigures(std::string_view pidStat, std::string_view systemStat, double ticksPerSecond,
                                   double pageBytes);
// The "Threads:" count in the text of /proc/<pid>/status; 0 when it is missing.
int64_t parseThreadCount(std::string_view pidStatus);
#endif

}  // namespace sv
