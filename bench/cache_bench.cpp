// Cost of an answer-cache hit with one reading thread and with several: every thread looks up
// cached answers as fast as it can, as the DNS workers do under a flood of cached queries. When
// readers contend on shared lock state, the CPU time per look-up grows with the threads.
//
//   bench_cache [--threads N] [--lookups N] [--keys N]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "activity/stats.h"
#include "dns/answer_cache.h"

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A response for hN.allowed.test A with one A record (TTL 300).
std::string answerFor(int n) {
    std::string name = "h" + std::to_string(n);
    std::string wire = {'\x12', '\x34', '\x81', '\x80', 0, 1, 0, 1, 0, 0, 0, 0};
    auto label = [&wire](const std::string& l) {
        wire += static_cast<char>(l.size());
        wire += l;
    };
    label(name);
    label("allowed");
    label("test");
    wire += '\0';
    wire += std::string("\0\x01\0\x01", 4);
    wire += std::string("\xc0\x0c\0\x01\0\x01\0\0\x01\x2c\0\x04\xc6\x33\x64\x01", 16);
    return wire;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 2, keys = 2000;
    long lookups = 5'000'000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--lookups")) lookups = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--keys")) keys = std::atoi(argv[i + 1]);
    }
    sv::Stats stats;
    sv::AnswerCache cache(stats);
    std::vector<std::string> keyTexts;
    for (int k = 0; k < keys; ++k) {
        keyTexts.push_back("h" + std::to_string(k) + ".allowed.test IN A");
        cache.store(keyTexts.back(), answerFor(k), std::chrono::seconds(300));
    }
    for (int n = 1; n <= threads; n = n == threads ? threads + 1 : std::min(threads, n * 2)) {
        double cpu0 = cpuSeconds();
        auto wall0 = std::chrono::steady_clock::now();
        std::vector<std::thread> readers;
        for (int t = 0; t < n; ++t)
            readers.emplace_back([&, t] {
                std::string answer;
                answer.reserve(512);
                long found = 0;
                for (long i = 0; i < lookups; ++i) found += cache.lookup(keyTexts[(i * 7 + t) % keys], answer);
                if (found != lookups) std::fprintf(stderr, "missed %ld\n", lookups - found);
            });
        for (auto& r : readers) r.join();
        double cpu = cpuSeconds() - cpu0;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        double total = static_cast<double>(lookups) * n;
        std::printf("%d thread(s): %.1f ns CPU per look-up, %.2f M look-ups/s\n", n, cpu / total * 1e9,
                    total / wall / 1e6);
    }
    return 0;
}
