// The interactive-session test on Linux: the environment systemd gives its services.
#include <unistd.h>

#include <cstdlib>

#include "platform/session.h"

namespace sv::platform {

bool startedByServiceManager(const char* invocationId, const char* notifySocket, bool stdinIsTerminal) {
    auto set = [](const char* v) { return v != nullptr && *v != '\0'; };
    if (set(notifySocket)) return true;
    return set(invocationId) && !stdinIsTerminal;
}

Result<bool> isInteractiveSession() {
    Result<bool> r;
    r.value = !startedByServiceManager(std::getenv("INVOCATION_ID"), std::getenv("NOTIFY_SOCKET"),
                                       ::isatty(STDIN_FILENO) == 1);
    return r;
}

}  // namespace sv::platform
