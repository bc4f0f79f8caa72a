// This machine's service manager at the level of intent: install, remove, start and control the
// service, and run as it. systemd on Linux, the Windows service control manager on Windows; the
// entry point calls these.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "platform/service.h"

namespace sv::service {

Error installService(std::string_view name, std::string_view displayName);
Error removeService(std::string_view name);
Error startService(std::string_view name);
// Sends `control` (svc::Stop, Pause, Continue) and waits for `awaitedState`.
Error controlService(std::string_view name, uint32_t control, uint32_t awaitedState);

// Runs `handler` as the named service under the service manager: its controls become change
// requests, the statuses it posts are reported. Returns when the handler has returned.
Error runAsService(std::string_view name, platform::ServiceHandler& handler);

}  // namespace sv::service
