// A program that logs queries steadily until it is killed: the other side of the crash test.
// Usage: querylog_crash_child <dir> <batch interval ms>
// Row n is named "r<n>.example" and carries the time it was handed over. Prints "ready" once
// the first rows are committed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "querylog/query_log.h"

int main(int argc, char** argv) {
    using namespace std::chrono;
    if (argc != 3) return 2;
    sv::QueryLogOptions o;
    o.path = std::string(argv[1]) + "/querylog.db";
    o.batchInterval = milliseconds(std::atoi(argv[2]));
    o.ringCapacity = 1 << 16;
    o.lowPriority = false;
    sv::QueryLog log(o);
    bool ready = false;
    const auto end = steady_clock::now() + seconds(120);
    for (int64_t n = 0; steady_clock::now() < end; ++n) {
        sv::QueryLogRow r;
        r.time = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
        std::string name = "r";
        name += std::to_string(n);
        name += ".example";
        r.name.set(name);
        r.type = 1;
        r.verdict = sv::Verdict::Cached;
        r.answer.set("192.0.2." + std::to_string(n % 250));
        log.record(r);
        // About 20,000 rows a second.
        if (n % 20 == 19) std::this_thread::sleep_for(milliseconds(1));
        if (!ready && log.state().rowsWritten >= 1000) {
            std::puts("ready");
            std::fflush(stdout);
            ready = true;
        }
    }
    return 0;
}
