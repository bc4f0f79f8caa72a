// Store benchmark: memory, membership tests and loading of a large blocklist, side by side with
// std::unordered_set<std::string> holding the same names.
//
// Each measurement runs in its own child process, so the structures never share a heap and
// each memory figure is the growth of one process. Usage:
//   bench_store [--names N] [--lookups N] [--dir DIR]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "collections/store.h"
#include "collections/update_store.h"
#include "core/file.h"
#include "typedstream/typedstream.h"

namespace {

// Times are the CPU time of the measuring thread: the machine may be shared, and time spent
// waiting for a core would otherwise count against whichever structure was unlucky.
struct Clock {
    using time_point = double;
    static double now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

double secondsSince(double start) { return Clock::now() - start; }

// Deterministic generator (splitmix64), so every child sees the same names.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

std::string label(Rng& rng, size_t minLen, size_t maxLen) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
    size_t len = minLen + rng.below(maxLen - minLen + 1);
    std::string s(len, 'a');
    for (size_t i = 0; i < len; ++i) s[i] = alphabet[rng.below(i == 0 || i + 1 == len ? 36 : 37)];
    return s;
}

// Names shaped like blocklist entries ("x7ad3.tracker12.com"), about 20 bytes on average.
std::string randomName(Rng& rng) {
    static const char* tlds[] = {"com", "net", "org", "de", "io", "info", "co.uk", "ru", "fr", "xyz"};
    return label(rng, 3, 10) + "." + label(rng, 4, 12) + "." + tlds[rng.below(std::size(tlds))];
}

struct Names {
    std::vector<std::string> members;  // distinct, in random order (the insertion order)
    std::vector<std::string> hits;     // the members in another random order (the query order)
    std::vector<std::string> misses;   // distinct from every member
};

Names makeNames(size_t count) {
    Names n;
    Rng rng{42};
    std::vector<std::string> all;
    all.reserve(count + count / 50);
    while (all.size() < count) {
        while (all.size() < count + count / 100) all.push_back(randomName(rng));
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
    }
    all.resize(count);  // still random: sorted order says nothing about insertion below
    Rng missRng{4242};
    while (n.misses.size() < count) {
        std::string s = randomName(missRng);
        if (!std::binary_search(all.begin(), all.end(), s)) n.misses.push_back(std::move(s));
    }
    // Random order for inserting and probing.
    Rng shuffle{7};
    for (size_t i = all.size(); i > 1; --i) std::swap(all[i - 1], all[shuffle.below(i)]);
    n.members = std::move(all);
    // Querying in insertion order would let the baseline walk its nodes in allocation order.
    // The query texts are copied in query order, so reading them is not itself a cache miss
    // (as a query name in a packet buffer is not).
    std::vector<size_t> order(n.members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[shuffle.below(i)]);
    n.hits.reserve(order.size());
    for (size_t i : order) n.hits.push_back(n.members[i]);
    return n;
}

// Process memory: resident bytes, and bytes the allocator has handed out.
struct Memory {
    double rss;
    double heap;
};

// Call first in a child: gives back the free pages inherited from the parent's heap, so that
// reusing them shows up as growth.
void releaseFreePages() { malloc_trim(0); }

Memory memoryNow() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    struct mallinfo2 mi = mallinfo2();
    return {static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)),
            static_cast<double>(mi.uordblks + mi.hblkhd)};
}

// Results that a child hands back through a pipe.
struct Figures {
    double rssPerName = 0;
    double heapPerName = 0;
    double buildSeconds = 0;
    double altBuildSeconds = 0;
    double hitsPerSecond = 0;
    double missesPerSecond = 0;
    double hitCount = 0;  // sanity: hits found and misses not found
    double missFound = 0;
};

// Runs `body` in a child process and returns what it computed.
template <class T>
T runChild(const std::function<T()>& body) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        T result = body();
        if (write(fds[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    T result{};
    ssize_t got = read(fds[0], &result, sizeof result);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (got != static_cast<ssize_t>(sizeof result)) {
        std::fprintf(stderr, "bench_store: a measurement process failed\n");
        std::exit(1);
    }
    return result;
}

// Best of two passes over `queries` (capped at `lookups`): membership tests per second.
template <class F>
double lookupsPerSecond(const std::vector<std::string>& queries, size_t lookups, F&& contains, double& found) {
    double best = 0;
    size_t n = std::min(lookups, queries.size());
    for (int pass = 0; pass < 2; ++pass) {
        size_t hits = 0;
        auto start = Clock::now();
        for (size_t i = 0; i < n; ++i) hits += contains(queries[i]);
        double s = secondsSince(start);
        best = std::max(best, static_cast<double>(n) / s);
        found = static_cast<double>(hits);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 1000000;
    size_t lookups = 1000000;
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--names")) count = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--lookups")) lookups = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    bool ownDir = dir.empty();
    if (ownDir) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sv-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return 1;
        dir = tmpl;
    }

    const Names names = makeNames(count);
    size_t bytes = 0;
    for (const auto& s : names.members) bytes += s.size();
    std::printf("names: %zu distinct, average length %.1f bytes; lookups per pass: %zu hits, %zu misses\n", count,
                static_cast<double>(bytes) / static_cast<double>(count), std::min(lookups, count),
                std::min(lookups, count));

    // The data file ("blocklist.dat") and the update file, written once by the parent.
    const std::string dataFile = dir + "/blocklist.dat";
    const std::string updateFile = dir + "/blocklist";
    double encodeSeconds = 0, saveSeconds = 0;
    {
        std::vector<std::string_view> keys(names.members.begin(), names.members.end());
        std::string out;
        auto start = Clock::now();
        sv::typedstream::Encoder encoder(out);
        if (sv::Error e = encoder.encodeStringSet(keys)) {
            std::fprintf(stderr, "encode: %s\n", e.message().c_str());
            return 1;
        }
        encodeSeconds = secondsSince(start);
        std::string update;
        for (const auto& s : names.members) {
            auto n = static_cast<uint32_t>(s.size());
            char head[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 24)};
            update.append(head, 4).append(s);
        }
        if (sv::writeFileAtomic(updateFile, update)) return 1;
    }
    {
        sv::Store store(dataFile);
        sv::UpdateStore update(updateFile);
        if (update.Load()) return 1;
        store.Update(update);
        auto start = Clock::now();
        if (sv::Error e = store.Save()) {
            std::fprintf(stderr, "save: %s\n", e.message().c_str());
            return 1;
        }
        saveSeconds = secondsSince(start);
    }

    const double n = static_cast<double>(count);

    Figures base = runChild<Figures>([&] {
        Figures f;
        releaseFreePages();
        Memory before = memoryNow();
        auto start = Clock::now();
        std::unordered_set<std::string> set;
        for (const auto& s : names.members) set.insert(s);
        f.buildSeconds = secondsSince(start);
        releaseFreePages();
        Memory after = memoryNow();
        f.rssPerName = (after.rss - before.rss) / n;
        f.heapPerName = (after.heap - before.heap) / n;
        return f;
    });

    Figures baseDecode = runChild<Figures>([&] {
        Figures f;
        auto start = Clock::now();
        sv::Result<std::string> file = sv::readFile(dataFile);
        std::unordered_set<std::string> set;
        sv::typedstream::Decoder decoder(file.value);
        sv::Error e = decoder.decodeStringSet([&](std::string_view key) { set.emplace(key); });
        f.buildSeconds = secondsSince(start);
        f.hitCount = e ? -1 : static_cast<double>(set.size());
        return f;
    });

    Figures store = runChild<Figures>([&] {
        Figures f;
        releaseFreePages();
        Memory before = memoryNow();
        auto start = Clock::now();
        sv::Store s(dataFile);
        sv::Error e = s.Load();
        f.buildSeconds = secondsSince(start);
        if (e || s.Count() != static_cast<int64_t>(count)) {
            std::fprintf(stderr, "load: %s (count %lld)\n", e.message().c_str(), static_cast<long long>(s.Count()));
            _exit(1);
        }
        releaseFreePages();
        Memory after = memoryNow();
        f.rssPerName = (after.rss - before.rss) / n;
        f.heapPerName = (after.heap - before.heap) / n;
        return f;
    });

    // Membership tests: both structures in one process, measured in alternating passes so
    // that a busy machine slows both alike; the best pass of each counts.
    struct Lookups {
        Figures base, locked, store;
    };
    const Lookups lookupFigures = runChild<Lookups>([&] {
        Lookups l;
        std::unordered_set<std::string> set(names.members.begin(), names.members.end());
        std::shared_mutex mu;
        sv::Store st(dataFile);
        if (st.Load()) _exit(1);
        // Keeps the best pass of each kind.
        auto measure = [&](Figures& f, auto&& contains) {
            double rate = lookupsPerSecond(names.hits, lookups, contains, f.hitCount);
            f.hitsPerSecond = std::max(f.hitsPerSecond, rate);
            rate = lookupsPerSecond(names.misses, lookups, contains, f.missFound);
            f.missesPerSecond = std::max(f.missesPerSecond, rate);
        };
        for (int round = 0; round < 5; ++round) {
            measure(l.base, [&](const std::string& q) { return set.find(q) != set.end(); });
            measure(l.locked, [&](const std::string& q) {
                std::shared_lock lock(mu);
                return set.find(q) != set.end();
            });
            measure(l.store, [&](const std::string& q) { return st.Contains(q); });
        }
        return l;
    });
    const Figures& lookupsBase = lookupFigures.base;
    const Figures& lookupsLocked = lookupFigures.locked;
    const Figures& lookupsStore = lookupFigures.store;

    // The update path: load the update file, hand its set to the live store.
    Figures viaUpdate = runChild<Figures>([&] {
        Figures f;
        releaseFreePages();
        Memory before = memoryNow();
        auto start = Clock::now();
        sv::Store s(dataFile);
        {
            sv::UpdateStore update(updateFile);
            if (update.Load()) _exit(1);
            s.Update(update);
        }
        f.buildSeconds = secondsSince(start);
        releaseFreePages();
        Memory after = memoryNow();
        f.rssPerName = (after.rss - before.rss) / n;
        f.heapPerName = (after.heap - before.heap) / n;
        f.hitCount = static_cast<double>(s.Count());
        return f;
    });

    if (lookupsBase.hitCount != lookupsStore.hitCount || lookupsStore.missFound != 0 || lookupsBase.missFound != 0 ||
        viaUpdate.hitCount != n || baseDecode.hitCount != n) {
        std::fprintf(stderr, "bench_store: the structures disagree on membership\n");
        return 1;
    }

    auto row = [](const char* what, double baseline, double ours, const char* unit) {
        std::printf("  %-38s %14.2f %14.2f  %-6s %8.2fx\n", what, baseline, ours, unit, ours / baseline);
    };
    std::printf("\n  %-38s %14s %14s  %-6s %9s\n", "", "unordered_set", "Store", "", "Store/set");
    row("memory, resident growth per name", base.rssPerName, store.rssPerName, "bytes");
    row("memory, heap growth per name", base.heapPerName, store.heapPerName, "bytes");
    row("Contains, hits", lookupsBase.hitsPerSecond / 1e6, lookupsStore.hitsPerSecond / 1e6, "M/s");
    row("Contains, misses", lookupsBase.missesPerSecond / 1e6, lookupsStore.missesPerSecond / 1e6, "M/s");
    row("Contains, hits (set + shared_mutex)", lookupsLocked.hitsPerSecond / 1e6,
        lookupsStore.hitsPerSecond / 1e6, "M/s");
    row("Contains, misses (set + shared_mutex)", lookupsLocked.missesPerSecond / 1e6,
        lookupsStore.missesPerSecond / 1e6, "M/s");
    row("fill: insert loop vs Load of file", base.buildSeconds * 1e3, store.buildSeconds * 1e3, "ms");
    row("fill: decode file into each", baseDecode.buildSeconds * 1e3, store.buildSeconds * 1e3, "ms");
    std::printf("\n  Store via UpdateStore::Load + Update: %.1f ms, resident growth %.2f bytes/name, heap %.2f\n",
                viaUpdate.buildSeconds * 1e3, viaUpdate.rssPerName, viaUpdate.heapPerName);
    std::printf("  encode of the %zu-name map: %.1f ms; Store::Save (encode, write, fsync): %.1f ms; file %.1f MB\n",
                count, encodeSeconds * 1e3, saveSeconds * 1e3,
                static_cast<double>(std::filesystem::file_size(dataFile)) / 1e6);

    if (ownDir) std::filesystem::remove_all(dir);
    return 0;
}
