// The process-wide diagnostic log: six levels, a rolling file "sorvanta.log", and the console
// fallback that is in force until the log is configured.
//
// Two message forms, as everywhere in the product:
//   log::info("Version: ", version);          values joined (a blank only between two non-texts)
//   log::errorf("failed to %s %s: %v", ...);  a format with %s %d %t %v placeholders
// A message below the minimum level is dropped before its text is built. Arguments are still
// evaluated by the caller, so an expensive rendering is guarded with log::enabled(Level::Trace).
#pragma once

#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"

namespace sv {

enum class Level : int { Trace = 0, Debug, Info, Warn, Error, Critical, Off };

namespace detail {

template <class T>
concept HasString = requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
void appendValue(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (isText<T>) {
        out.append(std::string_view(v));
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    } else if constexpr (std::is_floating_point_v<T>) {
        char buf[40];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    } else if constexpr (HasString<T>) {
        out.append(std::string_view(v.String()));
    } else if constexpr (requires { v->String(); }) {
        if (v) out.append(std::string_view(v->String()));
        else out += "<nil>";
    } else {
        static_assert(sizeof(T) == 0, "value has no text form");
    }
}

struct ArgRef {
    const void* value;
    void (*append)(std::string&, const void*);
};

template <class T>
ArgRef argRef(const T& v) {
    return {&v, [](std::string& out, const void* p) { appendValue(out, *static_cast<const T*>(p)); }};
}

// Placeholders take the next value's text form; "%%" is a percent sign.
std::string formatArgs(std::string_view format, std::span<const ArgRef> args);

template <class... A>
std::string joinValues(const A&... values) {
    std::string out;
    bool prevText = true;
    bool first = true;
    auto one = [&](const auto& v) {
        constexpr bool text = isText<std::decay_t<decltype(v)>>;
        if (!first && !prevText && !text) out += ' ';
        appendValue(out, v);
        prevText = text;
        first = false;
    };
    (one(values), ...);
    return out;
}

}  // namespace detail

// Builds a text from a format and values, as the log does (also used for error texts).
template <class... A>
std::string format(std::string_view fmt, const A&... args) {
    const detail::ArgRef refs[] = {detail::argRef(args)..., detail::ArgRef{nullptr, nullptr}};
    return detail::formatArgs(fmt, std::span<const detail::ArgRef>(refs, sizeof...(A)));
}

class Logger {
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(Level level) const noexcept {
        return static_cast<int>(level) >= minimum_.load(std::memory_order_relaxed);
    }
    void write(Level level, std::string_view message);

    // Switches to the file logger "<logsPath>/sorvanta.log" with the named minimum level.
    // An unknown name leaves the fallback in force and returns
    // "declared minlevel not found: <name>".
    Error setup(std::string_view levelName, const std::string& logsPath);
    void flush();

    // Tests: see every written message (called under the logger's lock) and narrow the level.
    void setTap(std::function<void(Level, std::string_view)> tap);
    void setMinimumLevel(Level level);

    static Logger& global();

private:
    void writeFileLocked(Level level, std::string_view message);
    void writeFallbackLocked(Level level, std::string_view message);
    bool openLocked();
    bool rollLocked();  // false: the message being written is lost

    std::atomic<int> minimum_{0};
    std::mutex mu_;
    bool fileMode_ = false;
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::function<void(Level, std::string_view)> tap_;
};

namespace log {

inline bool enabled(Level level) { return Logger::global().enabled(level); }

template <class... A>
void at(Level level, const A&... values) {
    Logger& l = Logger::global();
    if (!l.enabled(level)) return;
    l.write(level, detail::joinValues(values...));
}

template <class... A>
void atf(Level level, std::string_view fmt, const A&... values) {
    Logger& l = Logger::global();
    if (!l.enabled(level)) return;
    l.write(level, format(fmt, values...));
}

// clang-format off
template <class... A> void trace(const A&... v) { at(Level::Trace, v...); }
template <class... A> void debug(const A&... v) { at(Level::Debug, v...); }
template <class... A> void info(const A&... v) { at(Level::Info, v...); }
template <class... A> void warn(const A&... v) { at(Level::Warn, v...); }
template <class... A> void error(const A&... v) { at(Level::Error, v...); }
template <class... A> void critical(const A&... v) { at(Level::Critical, v...); }
template <class... A> void tracef(std::string_view f, const A&... v) { atf(Level::Trace, f, v...); }
template <class... A> void debugf(std::string_view f, const A&... v) { atf(Level::Debug, f, v...); }
template <class... A> void infof(std::string_view f, const A&... v) { atf(Level::Info, f, v...); }
template <class... A> void warnf(std::string_view f, const A&... v) { atf(Level::Warn, f, v...); }
template <class... A> void errorf(std::string_view f, const A&... v) { atf(Level::Error, f, v...); }
template <class... A> void criticalf(std::string_view f, const A&... v) { atf(Level::Critical, f, v...); }
// clang-format on

inline void flush() { Logger::global().flush(); }

}  // namespace log

// "%s: %s" with the description and a stack trace, at critical level: the end of every
// thread body, request and run that caught something unexpected.
void logUnexpected(std::string_view description);
// The stack of the calling thread, as text (best effort).
std::string stackTrace();

}  // namespace sv
