#include "core/process_limits.h"

#include <windows.h>

namespace sv {

// Windows sockets count against no per-process open-file limit.
void raiseOpenFileLimit() {}

}  // namespace sv
