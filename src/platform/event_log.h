// The event log: where the service run leaves messages for the operator (the system log), or
// the console run prints them ("sorvanta.info(1): starting sorvanta service").
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sv::platform {

class EventLog {
public:
    virtual ~EventLog() = default;
    virtual sv::Error Close() = 0;
    virtual sv::Error Error(uint32_t eventId, std::string_view text) = 0;
    virtual sv::Error Info(uint32_t eventId, std::string_view text) = 0;
    virtual sv::Error Warning(uint32_t eventId, std::string_view text) = 0;
};

// One line per entry: "<name>.<kind>(<id>): <text>" with kind info, warn or error, written and
// flushed at once. Close does nothing.
class ConsoleLog final : public EventLog {
public:
    explicit ConsoleLog(std::string name, std::FILE* out = stdout) : name_(std::move(name)), out_(out) {}
    sv::Error Close() override { return {}; }
    sv::Error Error(uint32_t eventId, std::string_view text) override { return write("error", eventId, text); }
    sv::Error Info(uint32_t eventId, std::string_view text) override { return write("info", eventId, text); }
    sv::Error Warning(uint32_t eventId, std::string_view text) override { return write("warn", eventId, text); }

private:
    sv::Error write(std::string_view kind, uint32_t eventId, std::string_view text);

    std::string name_;
    std::FILE* out_;
    std::mutex mu_;
};

// The system log (syslog) with the source name as its identifier.
Result<std::unique_ptr<EventLog>> openSystemLog(std::string_view source);

}  // namespace sv::platform
