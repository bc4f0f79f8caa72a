// The service handler: the server run as a service. It reports the service states and answers
// the service manager's controls; pause and continue change only the reported state, everything
// keeps serving.
#pragma once

#include <chrono>
#include <functional>

#include "platform/event_log.h"
#include "platform/service.h"

namespace sv {

class ServerService final : public platform::ServiceHandler {
public:
    // `runWindowsService` brings the server up (StartServer, then "Service Running");
    // `stopWindowsService` brings it down (StopServer) while stop-pending is reported, before
    // Execute returns; unexpected controls are reported to `eventLog`.
    ServerService(std::function<void()> runWindowsService, std::function<void()> stopWindowsService,
                  platform::EventLog& eventLog,
                  std::chrono::milliseconds interrogatePause = std::chrono::milliseconds(100))
        : runWindowsService_(std::move(runWindowsService)),
          stopWindowsService_(std::move(stopWindowsService)),
          eventLog_(eventLog),
          interrogatePause_(interrogatePause) {}

    platform::ExecuteResult Execute(const std::vector<std::string>& args,
                                    platform::Source<platform::ChangeRequest>& requests,
                                    platform::Sink<platform::ServiceStatus>& statuses) override;

private:
    std::function<void()> runWindowsService_;
    std::function<void()> stopWindowsService_;
    platform::EventLog& eventLog_;
    std::chrono::milliseconds interrogatePause_;
};

}  // namespace sv
