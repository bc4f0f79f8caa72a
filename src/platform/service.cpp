// Text forms of the service records.
#include "platform/service.h"

namespace sv::platform {

// The fields in declaration order with one space between them: State 4 with Accepts 5 (stop and
// shutdown) gives "{4 5 0 0}".
std::string toString(const ServiceStatus& s) {
    std::string out = "{";
    for (uint32_t v : {s.State, s.Accepts, s.CheckPoint, s.WaitHint}) {
        // A size above one means a number already follows the opening brace.
        if (out.size() > 1) out += ' ';
        out += std::to_string(v);
    }
    out += '}';
    return out;
}

std::string toString(const ChangeRequest& r) {
    std::string out = "{";
    out += std::to_string(r.Cmd);
    out += ' ';
    out += toString(r.CurrentStatus);
    out += '}';
    return out;
}

}  // namespace sv::platform
