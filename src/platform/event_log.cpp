// The console event log (the system log is in event_log_linux.cpp / event_log_windows.cpp).
#include "platform/event_log.h"

#include <cerrno>
#include <cstring>

namespace sv::platform {

sv::Error ConsoleLog::write(std::string_view kind, uint32_t eventId, std::string_view text) {
    std::string line = name_;
    line += '.';
    line += kind;
    line += '(';
    line += std::to_string(eventId);
    line += "): ";
    line += text;
    line += '\n';
    std::lock_guard lock(mu_);
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0)
        return sv::Error(std::string("write event log: ") + std::strerror(errno));
    return {};
}

}  // namespace sv::platform
