// The service handler: reports the service states and answers the service manager's controls.
// Pause and continue change only the reported state; everything keeps serving.
#pragma once

#include <chrono>
#include <functional>

#include "platform/event_log.h"
#include "platform/service.h"

namespace sv {

class MyService final : public platform::ServiceHandler {
public:
    // `runWindowsService` brings the server up (StartServer, then "Service Running");
    // `stopWindowsService` brings it down (StopServer) while stop-pending is reported, before
    // Execute returns; unexpected controls are reported to `elog`.
    MyService(std::function<void()> runWindowsService, std::function<void()> stopWindowsService,
              platform::EventLog& elog, std::chrono::milliseconds interrogatePause = std::chrono::milliseconds(100))
        : runWindowsService_(std::move(runWindowsService)),
          stopWindowsService_(std::move(stopWindowsService)),
          elog_(elog),
          interrogatePause_(interrogatePause) {}

    platform::ExecuteResult Execute(const std::vector<std::string>& args,
                                    platform::Source<platform::ChangeRequest>& requests,
                                    platform::Sink<platform::ServiceStatus>& statuses) override;

private:
    std::function<void()> runWindowsService_;
    std::function<void()> stopWindowsService_;
    platform::EventLog& elog_;
    std::chrono::milliseconds interrogatePause_;
};

}  // namespace sv
