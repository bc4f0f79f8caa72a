/*
 * Records every log line while the capture lives. The constructor lowers the global logger's
 * minimum level to Trace and installs a tap that appends each line with its level to lines_ under
 * mu_, then passes the line to the watcher if one is set. The query methods read under the same
 * lock or work on a copy, and take() removes the lines it returns.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace sv::testing {

LogCapture::LogCapture() {
    Logger::global().setMinimumLevel(Level::Trace);
    Logger::global().setTap([this](Level level, std::string_view line) {
        std::function<void(Level, std::string_view)> watcher;
        {
            std::lock_guard lock(mu_);
            lines_.emplace_back(level, std::string(line));
            // The watcher is copied out under the lock and called after the lock is released, so a
            // watcher may call has() or lines() without locking mu_ a second time.
            watcher = watcher_;
        }
        if (watcher) watcher(level, line);
    });
}

LogCapture::~LogCapture() {
    // Clearing the tap stops lines from reaching this object before its members are destroyed.
    Logger::global().setTap(nullptr);
    Logger::global().setMinimumLevel(Level::Trace);
}

void LogCapture::watch(std::function<void(Level, std::string_view)> watcher) {
    std::lock_guard lock(mu_);
    watcher_ = std::move(watcher);
}

std::vector<std::pair<Level, std::string>> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::at(Level level) const {
    std::vector<std::string> out;
    // lines() returns a copy, so its texts can be moved out without touching lines_.
    for (auto& [l, text] : lines())
        if (l == level) out.push_back(std::move(text));
    return out;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (auto& line : lines()) out.push_back(std::move(line.second));
    return out;
}

bool LogCapture::has(Level level, std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.first == level && l.second == text; });
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.second == text; });
}

bool LogCapture::anyContains(std::string_view part) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.second.find(part) != std::string::npos; });
}

std::vector<std::string> LogCapture::starting(Level level, std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& text : at(level))
        if (text.rfind(prefix, 0) == 0) out.push_back(std::move(text));
    return out;
}

std::vector<std::string> LogCapture::only(const std::vector<std::string>& wanted) const {
    std::vector<std::string> out;
    for (auto& text : texts())
        if (std::find(wanted.begin(), wanted.end(), text) != wanted.end()) out.push_back(std::move(text));
    return out;
}

std::vector<std::string> LogCapture::take(Level level) {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    std::vector<std::pair<Level, std::string>> rest;
    // Lines at other levels keep their original order; taking Info from Info, Debug, Info returns
    // two texts and leaves only the Debug line.
    for (auto& [l, text] : lines_) {
        if (l == level) out.push_back(std::move(text));
        else rest.emplace_back(l, std::move(text));
    }
    lines_ = std::move(rest);
    return out;
}

}  // namespace sv::testing
