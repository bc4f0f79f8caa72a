// Text forms of the service records.
#include "platform/service.h"

namespace sv::platform {

std::string toString(const ServiceStatus& s) {
    return "{" + std::to_string(s.State) + " " + std::to_string(s.Accepts) + " " + std::to_string(s.CheckPoint) +
           " " + std::to_string(s.WaitHint) + "}";
}

std::string toString(const ChangeRequest& r) {
    return "{" + std::to_string(r.Cmd) + " " + toString(r.CurrentStatus) + "}";
}

}  // namespace sv::platform
