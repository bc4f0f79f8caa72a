// sorvanta-publish: turns a domain list into the files of an update service.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/file.h"
#include "tools/publish/publish.h"

namespace {

// Command-line entry point: it parses options and exactly two positional arguments, reads the
// domain list from a file or standard input, and passes the text to sv::publish::publish. The
// --chunk-size option sets all three ChunkParams fields. The exit status is 0 on success or help,
// 1 when reading or publishing fails, and 2 for any usage error. On success, one line of
// PublishSummary counts goes to standard output.
constexpr std::string_view kUsage =
    "usage: sorvanta-publish [--chunk-size BYTES] LIST OUTDIR\n"
    "\n"
    "Reads LIST (a hosts file, a list of one name per line or an adblock-style list of\n"
    "\"||name^\" rules; \"-\" reads standard input)\n"
    "and writes an update service into OUTDIR: OUTDIR/index and OUTDIR/chunks/<name>.\n"
    "Serve OUTDIR with any static web server and point the server at it:\n"
    "  UpdateIndexURL = http://HOST/index   UpdateChunkBaseURL = http://HOST/\n"
    "Chunks already in OUTDIR are kept, so clients download only what changed.\n"
    "\n"
    "  --chunk-size BYTES   average chunk size (default 65536; at least 1024)\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    sv::publish::ChunkParams params;
    std::string listPath;
    std::string outDir;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--chunk-size") {
            // A trailing --chunk-size with no value is a usage error; the next token is never
            // taken as a path.
            if (i + 1 >= argc) return usage();
            std::string_view v = argv[++i];
            size_t size = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), size);
            // from_chars must consume the whole argument, so "64k" is rejected, and so is an
            // overflowing number, which sets ec.
            if (ec != std::errc() || end != v.data() + v.size() || size < 1024 || size > (size_t{1} << 28)) {
                std::cerr << "sorvanta-publish: --chunk-size must be a number of bytes from 1024 to 268435456\n";
                return 2;
            }
            params.averageSize = size;
            // The minimum and maximum are a quarter and four times the average: 65536 gives 16384
            // and 262144, the same as the ChunkParams defaults.
            params.minSize = size / 4;
            params.maxSize = size * 4;
            continue;
        }
        // A lone "-" is not treated as an option, so it reaches the positional branch and later
        // selects standard input.
        if (arg.size() > 1 && arg[0] == '-') {
            std::cerr << "sorvanta-publish: unknown option " << arg << "\n";
            return usage();
        }
        // Arguments past the second are still counted, so the check after the loop rejects three
        // or more.
        if (positional == 0) listPath = arg;
        else if (positional == 1) outDir = arg;
        ++positional;
    }
    if (positional != 2) return usage();

    std::string text;
    if (listPath == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        auto read = sv::readFile(listPath);
        if (read.error) {
            std::cerr << "sorvanta-publish: " << read.error.message() << "\n";
            return 1;
        }
        text = std::move(read.value);
    }

    auto result = sv::publish::publish(text, outDir, params);
    if (result.error) {
        std::cerr << "sorvanta-publish: " << result.error.message() << "\n";
        return 1;
    }
    const auto& s = result.value;
    std::printf("published %zu names (%zu skipped, %zu duplicates) as %zu chunks, %zu new (%llu of %llu bytes)\n",
                s.names, s.skipped, s.duplicates, s.chunks, s.newChunks,
                static_cast<unsigned long long>(s.newBytes), static_cast<unsigned long long>(s.bytes));
    return 0;
}
