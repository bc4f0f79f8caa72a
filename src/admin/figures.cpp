// Counts, uptimes and process figures for the admin pages.
#include "admin/figures.h"

#include <malloc.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

namespace sv {

std::string comma(int64_t value) {
    bool negative = value < 0;
    // Unsigned arithmetic keeps the most negative value representable.
    uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string groups;
    while (v > 999) {
        char group[8];
        std::snprintf(group, sizeof group, ",%03u", static_cast<unsigned>(v % 1000));
        groups.insert(0, group);
        v /= 1000;
    }
    std::string out = negative ? "-" : "";
    out += std::to_string(v);
    out += groups;
    return out;
}

std::string formatUptime(int64_t nanoseconds) {
    double seconds = static_cast<double>(nanoseconds) / 1e9;
    double minutes = seconds / 60;
    double hours = minutes / 60;
    auto whole = [](double x) { return static_cast<long long>(std::trunc(x)); };
    char buf[128];
    if (hours / 24 >= 1) {
        std::snprintf(buf, sizeof buf, "%lldd %lldh %lldm %llds", whole(hours / 24), whole(std::fmod(hours, 24)),
                      whole(std::fmod(minutes, 60)), whole(std::fmod(seconds, 60)));
    } else if (hours >= 1) {
        std::snprintf(buf, sizeof buf, "%lldh %lldm %llds", whole(hours), whole(std::fmod(minutes, 60)),
                      whole(std::fmod(seconds, 60)));
    } else if (minutes >= 1) {
        std::snprintf(buf, sizeof buf, "%lldm %llds", whole(minutes), whole(std::fmod(seconds, 60)));
    } else if (seconds >= 0) {
        std::snprintf(buf, sizeof buf, "%llds", whole(seconds));
    } else {
        return "";
    }
    return buf;
}

HeapFigures readHeapFigures() {
    // glibc's arenas plus its separately mapped large blocks make up the heap.
    struct mallinfo2 mi = mallinfo2();
    HeapFigures f;
    f.sys = static_cast<int64_t>(mi.arena + mi.hblkhd);
    f.alloc = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
    f.idle = static_cast<int64_t>(mi.fordblks);
    return f;
}

int64_t numCPU() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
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
