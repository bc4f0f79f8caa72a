// sorvanta-update-bench: one update run against an update service and/or blocklist sources,
// with its time, peak and steady memory and download volume, as the server would do it (live
// list loaded first). --naive builds the new list the simple way instead, for comparison.
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "collections/domain_set.h"
#include "collections/list_format.h"
#include "collections/store.h"
#include "config/config.h"
#include "core/file.h"
#include "core/log.h"
#include "state/blocklist_sources.h"
#include "state/status.h"
#include "update/http_fetch.h"
#include "update/source_fetch.h"
#include "update/update_run.h"

namespace {

// Runs one blocklist update the way the server would, with the live list loaded first, and reports
// its time, memory and download volume. After parsing arguments and configuring, it loads the
// existing list, trims the heap and resets the peak-RSS mark. It then snapshots the cache's chunk
// names and the HTTP byte counter, and runs either the simple rebuild or the real update. Peak
// memory is read before a final trim and steady memory after it. New chunks are found by comparing
// cache names before and after. statusKiB gives a /proc/self/status field in KiB, or -1 if the key
// is absent.
long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test; strtol skips the blanks after the key and stops at
        // the " kB" suffix.
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

// A set, so the before and after snapshots can be compared by name membership.
struct CacheContents {
    std::set<std::string> names;
    uint64_t bytes = 0;
};

CacheContents chunksIn(const std::string& dir) {
    CacheContents c;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // bytes counts only the entries that pass this length test.
        if (name.size() <= 12) continue;  // not a chunk
        c.names.insert(name);
        c.bytes += e.file_size();
    }
    return c;
}

// The simple way: every cached copy read whole, every name into a hash set of strings, then the
// new set built from it beside the live one.
void naiveRebuild(const std::string& cache, const std::vector<sv::BlocklistSource>& sources, sv::Store& blocklist) {
    // Names repeated across sources collapse here, so each reaches the DomainSet once.
    std::unordered_set<std::string> names;
    for (const auto& s : sources) {
        sv::Result<std::string> text = sv::readFile(cache + "/" + sv::update::sourceCacheName(s.url));
        sv::ListReader reader;
        auto take = [&](std::string_view n) { names.emplace(n); };
        reader.feed(text.value, take);
        reader.finish(take);
    }
    sv::DomainSet set;
    for (const auto& n : names) set.insert(n);
    // The new set replaces the live one and is then written out; a failed save is only reported,
    // and the run still counts as complete.
    blocklist.Replace(std::move(set));
    if (sv::Error e = blocklist.Save()) std::fprintf(stderr, "save: %s\n", e.message().c_str());
}

int usage() {
    std::fprintf(stderr,
                 "usage: sorvanta-update-bench ROOT INDEX-URL|- CHUNK-BASE-URL|- [--force] [--sources \"URL ...\"] "
                 "[--naive]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Allocations of 1 MiB or more go to mmap and return to the OS when freed, which shapes every
    // RSS figure below.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the server sets it (src/app/main.cpp)
    if (argc < 4) return usage();
    bool force = false, naive = false;
    std::string sourceList;
    // The first three arguments are positional; any unknown option, or --sources without a value,
    // ends with exit code 2.
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (std::strcmp(argv[i], "--naive") == 0) {
            naive = true;
        } else if (std::strcmp(argv[i], "--sources") == 0 && i + 1 < argc) {
            sourceList = argv[++i];
        } else {
            return usage();
        }
    }
    const std::string root = argv[1];
    const std::string cache = root + "/cache";
    const std::string data = root + "/data";
    std::filesystem::create_directories(cache);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(root + "/logs");

    sv::Config config(root);
    config.set("CachePath", cache);
    // "-" stands for no URL and is stored as an empty string.
    config.set("UpdateIndexURL", std::strcmp(argv[2], "-") == 0 ? "" : argv[2]);
    config.set("UpdateChunkBaseURL", std::strcmp(argv[3], "-") == 0 ? "" : argv[3]);
    if (sv::Error e = sv::Logger::global().setup("debug", root + "/logs")) {
        std::fprintf(stderr, "log: %s\n", e.message().c_str());
        return 1;
    }
    bool complete = false, upToDate = false;
    // The outcome is read from exact log lines; the tap is cleared before main returns, while the
    // captured flags still exist.
    sv::Logger::global().setTap([&](sv::Level, std::string_view line) {
        if (line == "Blocklist Update Complete") complete = true;
        if (line == "Blocklist is up to date") upToDate = true;
    });

    sv::Store blocklist(data + "/blocklist.dat");
    sv::BlocklistSources sources;
    sources.initialize(data + "/blocklist.sources", sourceList);
    auto t0 = std::chrono::steady_clock::now();
    if (std::filesystem::exists(data + "/blocklist.dat")) {
        if (sv::Error e = blocklist.Load()) std::fprintf(stderr, "load blocklist.dat: %s\n", e.message().c_str());
    }
    // Trimming first keeps pages freed during the load out of the "before" figure.
    malloc_trim(0);
    // The peak from here on is the run's own, not the load's: "5" resets VmHWM.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto t1 = std::chrono::steady_clock::now();
    const long before = statusKiB("VmRSS:");
    sv::Status status;
    sv::initializeStatus(status, data + "/blocklist.dat");

    const CacheContents chunksBefore = chunksIn(cache);
    const uint64_t bytesBefore = sv::update::receivedBytes();
    if (naive) {
        naiveRebuild(cache, sources.List(), blocklist);
        complete = true;
    } else {
        sv::UpdateContext ctx(config, blocklist, status);
        // Without --sources the context keeps its own default source handling.
        if (!sourceList.empty()) ctx.sources = &sources;
        sv::updateBlocklist(ctx, force);
    }
    auto t2 = std::chrono::steady_clock::now();
    // Peak is read before trimming; steady is read after it, so it excludes pages the allocator
    // can give back.
    const long peak = statusKiB("VmHWM:");
    malloc_trim(0);
    const long steady = statusKiB("VmRSS:");

    const CacheContents chunksAfter = chunksIn(cache);
    size_t fetched = 0;
    uint64_t fetchedBytes = 0;
    // Only names absent before count: before {a, b}, after {a, b, c} gives fetched 1. A chunk
    // rewritten under an existing name is not counted.
    for (const auto& name : chunksAfter.names) {
        if (!chunksBefore.names.contains(name)) {
            ++fetched;
            fetchedBytes += std::filesystem::file_size(cache + "/" + name);
        }
    }
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::printf("run=%s%s outcome=%s names=%lld\n", naive ? "naive " : "", force ? "forced" : "unforced",
                complete ? "complete" : upToDate ? "up-to-date" : "failed", static_cast<long long>(blocklist.Count()));
    std::printf("load_existing_s=%.3f update_s=%.3f\n", seconds(t1 - t0), seconds(t2 - t1));
    std::printf("http_bytes_received=%llu chunks_downloaded=%zu chunk_bytes_downloaded=%llu\n",
                static_cast<unsigned long long>(sv::update::receivedBytes() - bytesBefore), fetched,
                static_cast<unsigned long long>(fetchedBytes));
    // Peak 300 MiB over steady 150 MiB prints 2.00; a steady value of 0 or -1 prints 0.
    std::printf("rss_before_mib=%.1f peak_rss_mib=%.1f steady_rss_after_mib=%.1f peak_over_steady=%.2f\n",
                before / 1024.0, peak / 1024.0, steady / 1024.0, steady > 0 ? double(peak) / steady : 0.0);
    sv::Logger::global().setTap(nullptr);
    // The naive path always sets complete, so it exits 0.
    return complete || upToDate ? 0 : 1;
}
