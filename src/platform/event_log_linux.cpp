// The system-log event log: syslog.
#include <syslog.h>

#include "platform/event_log.h"

namespace sv::platform {

namespace {

// Writes go through syslog with the priority only; the event id has no place there and is dropped.
// Once closed, every write is refused instead of being passed to syslog.
class SystemLog final : public EventLog {
public:
    explicit SystemLog(std::string_view source) : ident_(source) {
        // openlog keeps the pointer: ident_ lives as long as this object.
        ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    }
    ~SystemLog() override { (void)Close(); }

    sv::Error Close() override {
        std::lock_guard lock(mu_);
        // open_ guards closelog, so a second Close, including the destructor's, does nothing.
        if (open_) ::closelog();
        open_ = false;
        return {};
    }
    sv::Error Error(uint32_t, std::string_view text) override { return write(LOG_ERR, text); }
    sv::Error Info(uint32_t, std::string_view text) override { return write(LOG_INFO, text); }
    sv::Error Warning(uint32_t, std::string_view text) override { return write(LOG_WARNING, text); }

private:
    sv::Error write(int priority, std::string_view text) {
        std::lock_guard lock(mu_);
        if (!open_) return sv::Error("event log is closed");
        ::syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
        return {};
    }

    std::string ident_;
    std::mutex mu_;
    bool open_ = true;
};

}  // namespace

Result<std::unique_ptr<EventLog>> openSystemLog(std::string_view source) {
    Result<std::unique_ptr<EventLog>> r;
    r.value = std::make_unique<SystemLog>(source);
    return r;
}

}  // namespace sv::platform
