// sorvanta-update-bench: one update run against an update service, with its time, peak
// memory and download volume, as the server would do it (live list loaded first).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "collections/store.h"
#include "config/config.h"
#include "core/log.h"
#include "state/status.h"
#include "update/update_run.h"

namespace {

long peakKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

struct CacheContents {
    std::set<std::string> names;
    uint64_t bytes = 0;
};

CacheContents chunksIn(const std::string& dir) {
    CacheContents c;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.size() <= 12) continue;  // not a chunk
        c.names.insert(name);
        c.bytes += e.file_size();
    }
    return c;
}

int usage() {
    std::fprintf(stderr, "usage: sorvanta-update-bench ROOT INDEX-URL CHUNK-BASE-URL [--force]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) return usage();
    const bool force = argc == 5 && std::strcmp(argv[4], "--force") == 0;
    if (argc == 5 && !force) return usage();
    const std::string root = argv[1];
    const std::string cache = root + "/cache";
    const std::string data = root + "/data";
    std::filesystem::create_directories(cache);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(root + "/logs");

    sv::Config config(root);
    config.set("CachePath", cache);
    config.set("UpdateIndexURL", argv[2]);
    config.set("UpdateChunkBaseURL", argv[3]);
    if (sv::Error e = sv::Logger::global().setup("debug", root + "/logs")) {
        std::fprintf(stderr, "log: %s\n", e.message().c_str());
        return 1;
    }
    bool complete = false;
    sv::Logger::global().setTap([&](sv::Level, std::string_view line) {
        if (line == "Blocklist Update Complete") complete = true;
    });

    sv::Store blocklist(data + "/blocklist.dat");
    auto t0 = std::chrono::steady_clock::now();
    if (std::filesystem::exists(data + "/blocklist.dat")) {
        if (sv::Error e = blocklist.Load()) std::fprintf(stderr, "load blocklist.dat: %s\n", e.message().c_str());
    }
    auto t1 = std::chrono::steady_clock::now();
    long afterLoad = peakKiB();
    sv::Status status;
    sv::initializeStatus(status, data + "/blocklist.dat");

    const CacheContents before = chunksIn(cache);
    {
        sv::UpdateContext ctx(config, blocklist, status);
        sv::updateBlocklist(ctx, force);
    }
    auto t2 = std::chrono::steady_clock::now();
    const CacheContents after = chunksIn(cache);
    size_t fetched = 0;
    uint64_t fetchedBytes = 0;
    for (const auto& name : after.names) {
        if (!before.names.contains(name)) {
            ++fetched;
            fetchedBytes += std::filesystem::file_size(cache + "/" + name);
        }
    }
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::printf("run=%s complete=%s names=%lld\n", force ? "forced" : "unforced", complete ? "yes" : "no",
                static_cast<long long>(blocklist.Count()));
    std::printf("load_existing_s=%.3f update_s=%.3f\n", seconds(t1 - t0), seconds(t2 - t1));
    std::printf("chunks_downloaded=%zu chunks_total=%zu bytes_downloaded=%llu bytes_total=%llu\n", fetched,
                after.names.size(), static_cast<unsigned long long>(fetchedBytes),
                static_cast<unsigned long long>(after.bytes));
    std::printf("peak_rss_after_load_mib=%.1f peak_rss_mib=%.1f\n", afterLoad / 1024.0, peakKiB() / 1024.0);
    sv::Logger::global().setTap(nullptr);
    return complete ? 0 : 1;
}
