// The process figures on Linux: glibc's heap, and /proc read by pure parsers of its texts.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "admin/figures.h"
#include "core/file.h"

namespace sv {

namespace {

// Fields of /proc/<pid>/stat by their number in proc(5).
constexpr size_t UserTimeField = 14;
constexpr size_t SystemTimeField = 15;
constexpr size_t StartTimeField = 22;
constexpr size_t VirtualSizeField = 23;
constexpr size_t ResidentPagesField = 24;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A whole decimal number, or nothing.
bool parseNumber(std::string_view text, int64_t& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
}

// The value after `key` and blanks at the start of a line of `text`.
std::string_view lineValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.substr(0, key.size()) == key) return trimBlanks(line.substr(key.size()));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return {};
}

std::string readOrEmpty(const std::string& path) {
    Result<std::string> r = readFile(path);
    return r.error ? std::string() : std::move(r.value);
}

}  // namespace

HeapFigures readHeapFigures() {
    // glibc's arenas plus its separately mapped large blocks make up the heap.
    struct mallinfo2 mi = mallinfo2();
    HeapFigures f;
    f.sys = static_cast<int64_t>(mi.arena + mi.hblkhd);
    f.alloc = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
    f.idle = static_cast<int64_t>(mi.fordblks);
    return f;
}

int64_t parseThreadCount(std::string_view pidStatus) {
    int64_t n = 0;
    return parseNumber(lineValue(pidStatus, "Threads:"), n) ? n : 0;
}

int64_t numTasks() { return parseThreadCount(readOrEmpty("/proc/self/status")); }

ProcessFigures parseProcessFigures(std::string_view pidStat, std::string_view systemStat, double ticksPerSecond,
                                   double pageBytes) {
    ProcessFigures f;
    // The command name (field 2) may hold blanks and parentheses: field 3 starts after the last ')'.
    size_t close = pidStat.rfind(')');
    if (close == std::string_view::npos || ticksPerSecond <= 0) return f;
    std::vector<std::string_view> fields;
    std::string_view rest = pidStat.substr(close + 1);
    while (!(rest = trimBlanks(rest)).empty()) {
        size_t end = 0;
        while (end < rest.size() && !isBlank(rest[end])) ++end;
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    auto field = [&](size_t number, int64_t& out) {
        return number - 3 < fields.size() && parseNumber(fields[number - 3], out);
    };

    int64_t user = 0, system = 0, start = 0, virtualBytes = 0, residentPages = 0;
    if (!field(UserTimeField, user) || !field(SystemTimeField, system) || !field(StartTimeField, start) ||
        !field(VirtualSizeField, virtualBytes) || !field(ResidentPagesField, residentPages))
        return f;
    f.cpuSeconds = static_cast<double>(user + system) / ticksPerSecond;
    f.virtualBytes = static_cast<double>(virtualBytes);
    f.residentBytes = static_cast<double>(residentPages) * pageBytes;
    // The start is counted in ticks since boot.
    if (int64_t boot = 0; parseNumber(lineValue(systemStat, "btime"), boot))
        f.startTime = static_cast<double>(boot) + static_cast<double>(start) / ticksPerSecond;
    f.ok = true;
    return f;
}

ProcessFigures readProcessFigures() {
    ProcessFigures f = parseProcessFigures(readOrEmpty("/proc/self/stat"), readOrEmpty("/proc/stat"),
                                           static_cast<double>(::sysconf(_SC_CLK_TCK)),
                                           static_cast<double>(::sysconf(_SC_PAGESIZE)));
    if (!f.ok) return f;
    if (Result<std::vector<std::string>> fds = listDirectory("/proc/self/fd"); !fds.error)
        f.openFds = static_cast<double>(fds.value.size()) - 1;  // less the listing's own stream
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) f.maxFds = static_cast<double>(limit.rlim_cur);
    return f;
}

}  // namespace sv
