// The Windows event log: entries under the source registered at installation.
#include <windows.h>

#include <mutex>

#include "platform/event_log.h"
#include "platform/win_text.h"

namespace sv::platform {

namespace {

// Owns the handle from RegisterEventSourceW; a null source_ marks it closed, and mu_ keeps reports
// and Close apart so no report uses a deregistered handle.
class WindowsEventLog final : public EventLog {
public:
    explicit WindowsEventLog(HANDLE source) : source_(source) {}
    ~WindowsEventLog() override { (void)Close(); }

    sv::Error Close() override {
        std::lock_guard lock(mu_);
        if (!source_) return {};
        BOOL ok = ::DeregisterEventSource(source_);
        // Cleared even if deregistration fails, so the handle is never released twice and later
        // reports are refused.
        source_ = nullptr;
        if (!ok) return win::lastError();
        return {};
    }
    sv::Error Error(uint32_t eventId, std::string_view text) override { return report(EVENTLOG_ERROR_TYPE, eventId, text); }
    sv::Error Info(uint32_t eventId, std::string_view text) override {
        return report(EVENTLOG_INFORMATION_TYPE, eventId, text);
    }
    sv::Error Warning(uint32_t eventId, std::string_view text) override {
        return report(EVENTLOG_WARNING_TYPE, eventId, text);
    }

private:
    sv::Error report(WORD type, uint32_t eventId, std::string_view text) {
        // Converted before taking the lock, which then covers only the handle check and the call.
        std::wstring w = win::wide(text);
        LPCWSTR strings[] = {w.c_str()};
        std::lock_guard lock(mu_);
        if (!source_) return sv::Error("event log is closed");
        // One insertion string, category 0, no user SID and no binary data; eventId goes in as the
        // event identifier.
        if (!::ReportEventW(source_, type, 0, eventId, nullptr, 1, 0, strings, nullptr))
            return win::lastError();
        return {};
    }

    std::mutex mu_;
    HANDLE source_;
};

}  // namespace

Result<std::unique_ptr<EventLog>> openSystemLog(std::string_view source) {
    Result<std::unique_ptr<EventLog>> r;
    HANDLE h = ::RegisterEventSourceW(nullptr, win::wide(source).c_str());
    if (!h) {
        // On failure the result holds the error and no log.
        r.error = win::lastError();
        return r;
    }
    r.value = std::make_unique<WindowsEventLog>(h);
    return r;
}

}  // namespace sv::platform
