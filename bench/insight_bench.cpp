// Memory and cost of the dashboard's counting: the per-minute series, the top lists and the
// relay time histogram after 1,000,000 distinct names from 10,000 distinct clients, spread over
// a whole day (so every hour of the top-list ring is full) by two counting threads.
//
//   bench_insight [--names N] [--clients N] [--threads N]
//
// Memory is what the allocator holds for the counting (mallinfo2 before and after), plus the
// fixed part of the object itself.
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "activity/insight.h"

namespace {

std::atomic<int64_t> fakeMinute{29'000'000};
std::chrono::system_clock::time_point fakeNow() {
    return std::chrono::system_clock::time_point(std::chrono::minutes(fakeMinute.load(std::memory_order_relaxed)));
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t heapInUse() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t names = 1'000'000, clients = 10'000;
    unsigned threads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--names") names = std::stoll(argv[i + 1]);
        else if (flag == "--clients") clients = std::stoll(argv[i + 1]);
        else if (flag == "--threads") threads = static_cast<unsigned>(std::stoul(argv[i + 1]));
    }

    // The names and addresses exist before the first measurement: they are the traffic, not
    // the counting's memory.
    std::vector<std::string> nameText(static_cast<size_t>(names)), clientText(static_cast<size_t>(clients));
    for (int64_t i = 0; i < names; ++i) nameText[i] = "ad" + std::to_string(i) + ".track" + std::to_string(i % 97) + ".com";
    for (int64_t i = 0; i < clients; ++i)
        clientText[i] = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                        std::to_string(i % 256) + ":5353";

    size_t before = heapInUse();
    auto* insight = new sv::Insight(fakeNow);
    const int64_t start = fakeMinute.load();
    const int64_t perMinute = (names + sv::MinuteSeries::kMinutes - 1) / sv::MinuteSeries::kMinutes;
    std::atomic<int64_t> next{0};
    double cpu0 = cpuSeconds();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (;;) {
                int64_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= names) return;
                // The clock follows the traffic: 24 hours for the whole run.
                int64_t minute = start + i / perMinute;
                int64_t seen = fakeMinute.load(std::memory_order_relaxed);
                while (seen < minute && !fakeMinute.compare_exchange_weak(seen, minute)) {
                }
                auto outcome = i % 3 == 0 ? sv::QueryOutcome::Blocked : sv::QueryOutcome::Relayed;
                insight->Answered(outcome, nameText[i], clientText[i % clients]);
                if (outcome == sv::QueryOutcome::Relayed) insight->RelayTime(std::chrono::microseconds(500 + i % 5000));
            }
        });
    for (auto& w : workers) w.join();
    double cpu = cpuSeconds() - cpu0;
    size_t after = heapInUse();
    sv::InsightSnapshot snapshot = insight->Read(10);

    uint64_t counted = 0;
    for (const auto& m : snapshot.minutes) counted += m.queries;
    std::printf("%lld distinct names, %lld distinct clients over 24 hours, %u threads\n",
                static_cast<long long>(names), static_cast<long long>(clients), threads);
    std::printf("counted in the 24-hour window: %llu queries; top blocked: %s (%llu)\n",
                static_cast<unsigned long long>(counted),
                snapshot.topBlocked.empty() ? "-" : snapshot.topBlocked[0].key.c_str(),
                snapshot.topBlocked.empty() ? 0ULL : static_cast<unsigned long long>(snapshot.topBlocked[0].count));
    std::printf("memory of the series, top lists and histogram: %.1f KiB (heap %zu -> %zu bytes)\n",
                static_cast<double>(after - before) / 1024, before, after);
    std::printf("counting: %.0f ns of CPU per query (every name new: the top lists' worst case)\n",
                cpu * 1e9 / static_cast<double>(names));
    delete insight;
    return 0;
}
