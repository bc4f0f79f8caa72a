// Helpers shared by the record tests: temporary directories, byte literals, log capture and
// a file-size limit that makes writes fail the way a full disk does.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/log.h"

namespace sv::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sv-state-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// "0E 0C 00" -> bytes; blanks are ignored.
inline std::string hex(std::string_view text) {
    std::string out;
    int nibble = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string slurp(const std::string& path) {
    Result<std::string> r = readFile(path);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.value;
}

inline void put(const std::string& path, std::string_view bytes) {
    ASSERT_FALSE(writeFileAtomic(path, bytes)) << path;
}

// Records every log line (all levels) while alive.
class LogCapture {
public:
    LogCapture() {
        Logger::global().setMinimumLevel(Level::Trace);
        Logger::global().setTap([this](Level level, std::string_view message) {
            lines_.emplace_back(level, std::string(message));
        });
    }
    ~LogCapture() {
        Logger::global().setTap(nullptr);
        Logger::global().setMinimumLevel(Level::Trace);
    }
    bool has(Level level, std::string_view message) const {
        for (const auto& [l, m] : lines_)
            if (l == level && m == message) return true;
        return false;
    }
    bool anyContains(std::string_view part) const {
        for (const auto& line : lines_)
            if (line.second.find(part) != std::string::npos) return true;
        return false;
    }
    const std::vector<std::pair<Level, std::string>>& lines() const { return lines_; }

private:
    std::vector<std::pair<Level, std::string>> lines_;
};

// While alive, no file of this process may grow beyond `bytes`: writes past it fail (EFBIG),
// as they would on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit old_{};
    void (*previous_)(int) = nullptr;
};

}  // namespace sv::testing
