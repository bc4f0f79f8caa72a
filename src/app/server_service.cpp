// The service handler's state machine.
#include "app/server_service.h"

#include <thread>

#include "core/log.h"

namespace sv {

using platform::ServiceStatus;
namespace svc = platform::svc;

platform::ExecuteResult ServerService::Execute(const std::vector<std::string>&,
                                               platform::Source<platform::ChangeRequest>& requests,
                                               platform::Sink<ServiceStatus>& statuses) {
    constexpr uint32_t accepted = svc::AcceptStop | svc::AcceptPauseAndContinue | svc::AcceptShutdown;
    statuses.send(ServiceStatus{svc::StartPending, 0, 0, 0});
    // Start-pending lasts until the main blocklist is loaded or built.
    runWindowsService_();
    statuses.send(ServiceStatus{svc::Running, accepted, 0, 0});

    for (;;) {
        std::optional<platform::ChangeRequest> request = requests.receive();
        if (!request) {
            // Nobody can send a request any more: stop as if asked to.
            statuses.send(ServiceStatus{svc::StopPending, 0, 0, 0});
            stopWindowsService_();
            return {};
        }
        switch (request->Cmd) {
            case svc::Interrogate:
                statuses.send(request->CurrentStatus);
                std::this_thread::sleep_for(interrogatePause_);
                statuses.send(request->CurrentStatus);
                break;
            case svc::Stop:
            case svc::Shutdown:
                statuses.send(ServiceStatus{svc::StopPending, 0, 0, 0});
                stopWindowsService_();
                return {};
            case svc::Pause: statuses.send(ServiceStatus{svc::Paused, accepted, 0, 0}); break;
            case svc::Continue: statuses.send(ServiceStatus{svc::Running, accepted, 0, 0}); break;
            default:
                // A failed event log write has nowhere else to go.
                (void)eventLog_.Error(1, format("unexpected control request #%d", platform::toString(*request)));
        }
    }
}

}  // namespace sv
