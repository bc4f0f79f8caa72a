// The service manager's side of a service run, and the commands that register and control the
// installed service.
//
// This backend has none of them yet: each returns the error "not supported on this platform
// yet". A real service-manager backend replaces service_manager_unsupported.cpp, keeping these
// declarations.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "platform/service.h"

namespace sv::platform {

// Runs `handler` for the named service under the service manager; returns when it has returned.
Error runServiceDispatcher(std::string_view name, ServiceHandler& handler);

Error installService(std::string_view name, std::string_view displayName);
Error removeService(std::string_view name);
Error startService(std::string_view name);
// Sends `control` (svc::Stop, Pause, Continue) and waits for `awaitedState`.
Error controlService(std::string_view name, uint32_t control, uint32_t awaitedState);

}  // namespace sv::platform
