// Figures of the admin pages: grouped counts, uptimes, and the process's memory, processor and
// task counts for the about page.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace sv
