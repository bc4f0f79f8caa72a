// Whether the program was started from a console (a shell, a script, CI) or by the service
// manager.
#pragma once

#include "core/error.h"

namespace sv::platform {

// False when a service manager started the process: systemd sets NOTIFY_SOCKET for a notify
// service and INVOCATION_ID for every unit; an INVOCATION_ID inherited by a shell in a terminal
// does not count. True otherwise.
Result<bool> isInteractiveSession();

// The decision itself, for the environment values given (null when unset).
bool startedByServiceManager(const char* invocationId, const char* notifySocket, bool stdinIsTerminal);

}  // namespace sv::platform
