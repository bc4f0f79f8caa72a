// Small helpers of the update tests: a private temporary directory, captured log lines, files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace sv::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sv-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Captures every log line (all levels) while it lives.
class LogCapture {
public:
    LogCapture() {
        Logger::global().setMinimumLevel(Level::Trace);
        Logger::global().setTap([this](Level, std::string_view line) {
            std::lock_guard g(mu_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { Logger::global().setTap(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard g(mu_);
        return lines_;
    }
    bool contains(const std::string& line) const {
        std::lock_guard g(mu_);
        for (const auto& l : lines_) {
            if (l == line) return true;
        }
        return false;
    }
    // The captured lines that are one of `wanted`, in order: checks order without depending
    // on lines other parts add between them.
    std::vector<std::string> only(const std::vector<std::string>& wanted) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            for (const auto& w : wanted) {
                if (l == w) {
                    out.push_back(l);
                    break;
                }
            }
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An update file record: signed 32-bit little-endian length, then the name.
inline std::string record(const std::string& name) {
    std::string out;
    auto n = static_cast<uint32_t>(name.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out + name;
}

// A loopback port that nothing listens on: bound to find a free one, then closed again.
inline int closedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace sv::testing
