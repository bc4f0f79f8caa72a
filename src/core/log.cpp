// The logger: level filter, line format, lazy file opening and size-based rolling.
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/file.h"

namespace sv {
namespace {

// Once the file holds this many bytes, the next line rolls it first.
constexpr uint64_t kRollSize = 10485760;  // 10 MiB
// After a roll, only this many numbered files are kept; lower numbers are removed.
constexpr size_t kKeptRolls = 5;

// Both tables are indexed by the Level value from Trace to Critical; Off has no entry, and write
// returns before Off could index them.
constexpr std::string_view kTags[] = {"TRC", "DBG", "INF", "WRN", "ERR", "CRT"};
constexpr std::string_view kNames[] = {"Trace", "Debug", "Info", "Warn", "Error", "Critical"};

// The logger's own failures go straight to stderr with write(2), not through the logger, whose
// lock is held when they happen; a failed write is ignored.
void reportFailure(const std::string& text) {
    std::string line = "log: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// A decimal integer with an optional sign and digits only.
bool parseRollNumber(std::string_view s, long long& out) {
    if (s.empty()) return false;
    // The sign is skipped before from_chars, which would not accept '+', and applied afterwards:
    // "-3" gives -3.
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return false;
    std::string_view digits = s.substr(i);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // A number too large for long long makes from_chars fail, so that file is not counted as a
    // roll.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
    if (s[0] == '-') out = -out;
    return true;
}

}  // namespace

namespace detail {

// A placeholder is '%', any flag, width or precision characters, then one verb character. The verb
// chooses nothing: each placeholder takes the next argument's text form in order. ("%5d of %s", 3)
// gives "3 of %!s(MISSING)". Arguments left over are dropped.
std::string formatArgs(std::string_view format, std::span<const ArgRef> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A '%' that ends the format is copied as it is.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < format.size() && std::strchr("+-# 0123456789.", format[j]) != nullptr) ++j;
        // A placeholder cut off by the end of the format, as in "50%5", is copied as text.
        if (j == format.size()) {
            out.append(format.substr(i));
            break;
        }
        if (next < args.size()) {
            args[next].append(out, args[next].value);
            ++next;
        } else {
            out += "%!";
            out += format[j];
            out += "(MISSING)";
        }
        // Setting i to j lets the loop's ++i step past the verb.
        i = j;
    }
    return out;
}

}  // namespace detail

Logger::Logger() = default;

Logger::~Logger() {
    if (fd_ >= 0) ::close(fd_);
}

Logger& Logger::global() {
    static Logger* instance = new Logger();  // never destroyed: threads may log during exit
    return *instance;
}

// Names match exactly and in lower case, and their index is the Level value, so "off" stores 6 and
// disables every level. The file is not opened here; the first line opens it. A second call closes
// the current file.
Error Logger::setup(std::string_view levelName, const std::string& logsPath) {
    static constexpr std::string_view names[] = {"trace", "debug", "info", "warn",
                                                 "error", "critical", "off"};
    int level = -1;
    for (int i = 0; i < 7; ++i)
        if (levelName == names[i]) level = i;
    if (level < 0) return Error("declared minlevel not found: " + std::string(levelName));
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    fileMode_ = true;
    path_ = logsPath + "/sorvanta.log";
    minimum_.store(level, std::memory_order_relaxed);
    return {};
}

void Logger::setTap(std::function<void(Level, std::string_view)> tap) {
    std::lock_guard lock(mu_);
    tap_ = std::move(tap);
}

void Logger::setMinimumLevel(Level level) {
    minimum_.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Logger::flush() {
    std::lock_guard lock(mu_);
    if (!fileMode_) std::fflush(stdout);
    // The file logger writes each line before the call returns: nothing is pending.
}

void Logger::write(Level level, std::string_view message) {
    // enabled(Off) is always true because Off is the highest value, so Off is turned away here.
    if (level >= Level::Off || !enabled(level)) return;
    std::lock_guard lock(mu_);
    // The tap runs under mu_, before the line is written, so it must not log itself.
    if (tap_) tap_(level, message);
    if (fileMode_)
        writeFileLocked(level, message);
    else
        writeFallbackLocked(level, message);
    if (level == Level::Critical && !fileMode_) std::fflush(stdout);
}

void Logger::writeFallbackLocked(Level level, std::string_view message) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The fallback stamp is nanoseconds since the Unix epoch, not a calendar time.
    std::string line = std::to_string(ns);
    line += " [";
    line += kNames[static_cast<int>(level)];
    line += "] ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Logger::writeFileLocked(Level level, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line;
    line.reserve(n + message.size() + 8);
    line.append(stamp, n);
    line += " [";
    line += kTags[static_cast<int>(level)];
    line += "] ";
    line += message;
    line += '\n';

    // If opening fails, this line is dropped and the next line tries again.
    if (fd_ < 0 && !openLocked()) return;
    // Size is checked before writing, so the file can pass kRollSize by up to one line.
    if (size_ >= kRollSize && !rollLocked()) return;
    size_ += line.size();
    if (Error e = writeAll(fd_, line, path_)) reportFailure(e.message());
}

bool Logger::openLocked() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    // Directory errors are ignored here; a failed open reports them.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    // With O_APPEND every write lands at the end of the file; 0666 is narrowed by the umask.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        reportFailure("open " + path_ + ": " + std::strerror(errno));
        return false;
    }
    struct stat st{};
    // Counting from the existing length makes an old log roll at the same size.
    size_ = (::fstat(fd_, &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool Logger::rollLocked() {
    ::close(fd_);
    fd_ = -1;

    std::filesystem::path full(path_);
    std::string dir = full.parent_path().string();
    std::string base = full.filename().string();
    std::string prefix = base + ".";

    std::vector<std::pair<long long, std::string>> rolls;  // number, file name
    // The next number is one above the highest "sorvanta.log.<n>" found, so numbers keep growing
    // instead of shifting: with .3, .4 and .5 present, the file becomes .6.
    for (const std::string& name : listDirectory(dir.empty() ? "." : dir).value) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        long long number = 0;
        if (parseRollNumber(std::string_view(name).substr(prefix.size()), number)) rolls.emplace_back(number, name);
    }
    std::sort(rolls.begin(), rolls.end());
    long long next = rolls.empty() ? 1 : rolls.back().first + 1;
    std::string rolledName = base + "." + std::to_string(next);
    std::string rolled = path_ + "." + std::to_string(next);
    const bool renamed = ::rename(path_.c_str(), rolled.c_str()) == 0;
    if (!renamed)
        reportFailure("rename " + path_ + ": " + std::strerror(errno));
    else
        rolls.emplace_back(next, rolledName);

    std::string dirPrefix = dir.empty() ? std::string() : dir + "/";
    // The lowest numbers go first: with 7 entries, i takes 0 and 1, leaving 5.
    for (size_t i = 0; i + kKeptRolls < rolls.size(); ++i) {
        std::string old = dirPrefix + rolls[i].second;
        if (::unlink(old.c_str()) != 0) reportFailure("remove " + old + ": " + std::strerror(errno));
    }

    if (!renamed) {
        // Keep the old content: reopen it unchanged, lose this message, try again next time.
        openLocked();
        return false;
    }
    // O_TRUNC empties a file that was created at path after the rename.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) reportFailure("open " + path_ + ": " + std::strerror(errno));
    size_ = 0;
    return fd_ >= 0;
}

void logUnexpected(std::string_view description) {
    // A failure from an unknown place is reported at critical level, with the calling thread's
    // stack for context.
    log::criticalf("%s: %s", description, stackTrace());
}

}  // namespace sv
