// The service run under systemd: the Linux counterpart of the Windows service control
// dispatcher.
//
// Execute runs on the calling thread. Every status it posts goes to systemd over the notify
// protocol (when NOTIFY_SOCKET names a socket); signals are the control requests: SIGTERM (and
// SIGINT) STOP, SIGUSR1 PAUSE, SIGUSR2 CONTINUE, each carrying the status posted last.
#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/service.h"

namespace sv::service {

// `notifySocket` empty: statuses are not reported anywhere (a unit that is not Type=notify).
// An unusable socket address is the error, and the handler is not run. The previous signal
// dispositions are restored when the handler has returned.
Error runSystemdService(std::string_view name, platform::ServiceHandler& handler, std::string_view notifySocket);

// As above with NOTIFY_SOCKET from the environment.
Error runSystemdService(std::string_view name, platform::ServiceHandler& handler);

}  // namespace sv::service
