// The service commands and the service run against this machine's own service manager: systemd
// on Linux, the Windows service control manager on Windows. The entry point calls these.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "platform/service.h"

namespace sv::service {

// Runs `handler` for the named service under the service manager; returns when it has returned.
Error runServiceDispatcher(std::string_view name, platform::ServiceHandler& handler);

Error installService(std::string_view name, std::string_view displayName);
Error removeService(std::string_view name);
Error startService(std::string_view name);
// Sends `control` (Stop, Pause, Continue) and waits for `awaitedState`.
Error controlService(std::string_view name, uint32_t control, uint32_t awaitedState);

}  // namespace sv::service
