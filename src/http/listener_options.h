// The options every listening socket of the HTTP servers gets before it binds.
#pragma once

#include <cstdint>

namespace sv {

// The socket as the HTTP library hands it over (a descriptor on Linux, a SOCKET on Windows).
void listenerOptions(intptr_t socket);

}  // namespace sv
