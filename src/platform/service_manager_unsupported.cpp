// The service-manager operations on a platform that has no backend for them yet.
#include "platform/service_manager.h"

namespace sv::platform {
namespace {

Error unsupported() { return Error("not supported on this platform yet"); }

}  // namespace

Error runServiceDispatcher(std::string_view, ServiceHandler&) { return unsupported(); }
Error installService(std::string_view, std::string_view) { return unsupported(); }
Error removeService(std::string_view) { return unsupported(); }
Error startService(std::string_view) { return unsupported(); }
Error controlService(std::string_view, uint32_t, uint32_t) { return unsupported(); }

}  // namespace sv::platform
