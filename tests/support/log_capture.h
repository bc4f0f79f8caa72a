// Every line of the process log, all levels, written while the capture lives. One capture at a
// time: the log has one tap.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"

namespace sv::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<Level, std::string>> lines() const;
    // The texts of the lines at `level`.
    std::vector<std::string> at(Level level) const;
    // The texts of every line, whatever its level.
    std::vector<std::string> texts() const;
    bool has(Level level, std::string_view text) const;
    // A line with exactly this text at any level.
    bool contains(std::string_view text) const;
    bool anyContains(std::string_view part) const;
    // Lines at `level` that begin with `prefix`.
    std::vector<std::string> starting(Level level, std::string_view prefix) const;
    // The captured lines that are one of `wanted`, in order: checks order without depending on
    // lines other parts add between them.
    std::vector<std::string> only(const std::vector<std::string>& wanted) const;
    // The texts at `level` captured so far, which are then forgotten.
    std::vector<std::string> take(Level level);
    // Also calls `watcher` with each line as it is written (under the log's lock), for a test
    // that acts on a line.
    void watch(std::function<void(Level, std::string_view)> watcher);

private:
    mutable std::mutex mu_;
    std::vector<std::pair<Level, std::string>> lines_;
    std::function<void(Level, std::string_view)> watcher_;
};

}  // namespace sv::testing
