// The platform layer: what the program needs from the machine to run as a service or in a
// console. Everything here has a Linux backend; the Windows one sits behind the same names.
//
// A run goes: the entry point asks isInteractiveSession(); a console run hands a ServiceHandler
// to the ConsoleRunner (console_runner.h), a service run hands it to the machine's service
// manager (src/service). Either way the handler's Execute receives change requests from a
// Source and posts its status records to a Sink, and messages for the operator go to an
// EventLog.
//
// This file: the service status record, change requests, their numeric codes, the channels
// between the runner and the handler, and the handler interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sv::platform {

// Service states, controls and accepted-control bits, with the service manager's numbers.
namespace svc {
inline constexpr uint32_t Stopped = 1;
inline constexpr uint32_t StartPending = 2;
inline constexpr uint32_t StopPending = 3;
inline constexpr uint32_t Running = 4;
inline constexpr uint32_t Paused = 7;

inline constexpr uint32_t Stop = 1;
inline constexpr uint32_t Pause = 2;
inline constexpr uint32_t Continue = 3;
inline constexpr uint32_t Interrogate = 4;
inline constexpr uint32_t Shutdown = 5;

inline constexpr uint32_t AcceptStop = 1;
inline constexpr uint32_t AcceptPauseAndContinue = 2;
inline constexpr uint32_t AcceptShutdown = 4;
}  // namespace svc

struct ServiceStatus {
    uint32_t State = 0;
    uint32_t Accepts = 0;     // bit set of svc::Accept*
    uint32_t CheckPoint = 0;
    uint32_t WaitHint = 0;    // milliseconds
    bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
    uint32_t Cmd = 0;
    ServiceStatus CurrentStatus;  // the status last reported
    bool operator==(const ChangeRequest&) const = default;
};

// "{6 {4 7 0 0}}": the request with all its numbers, as the event log shows it.
std::string toString(const ChangeRequest& request);
// "{4 7 0 0}"
std::string toString(const ServiceStatus& status);

// The receiving end of a channel.
template <class T>
class Source {
public:
    virtual ~Source() = default;
    // The next value, waiting for it; nothing once the channel is closed and drained.
    virtual std::optional<T> receive() = 0;
};

// The sending end of a channel.
template <class T>
class Sink {
public:
    virtual ~Sink() = default;
    virtual void send(const T& value) = 0;
};

// A thread-safe queue with blocking receive: values arrive in the order they were sent.
template <class T>
class Channel final : public Source<T>, public Sink<T> {
public:
    void send(const T& value) override {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            queue_.push_back(value);
        }
        cv_.notify_one();
    }

    std::optional<T> receive() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        return popLocked();
    }

    // As receive, but gives up after `timeout`.
    std::optional<T> receiveFor(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
        return popLocked();
    }

    // Wakes every receiver; values already queued can still be received.
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

private:
    std::optional<T> popLocked() {
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool closed_ = false;
};

struct ExecuteResult {
    bool serviceSpecific = false;  // whether exitCode is the service's own code
    uint32_t exitCode = 0;
};

// The service's body: runs until a stop request, posting every state change.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    virtual ExecuteResult Execute(const std::vector<std::string>& args, Source<ChangeRequest>& requests,
                                  Sink<ServiceStatus>& statuses) = 0;
};

}  // namespace sv::platform
