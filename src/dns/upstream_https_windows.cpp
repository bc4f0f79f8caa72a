// DNS over HTTPS is not offered by the Windows build yet: an https:// upstream is refused when
// the upstream list is read, with the reason in the log.
#include "dns/upstream_transports.h"

namespace sv::dns {

std::unique_ptr<UpstreamTransport> makeHttpsTransport(const UpstreamTarget& target, const UpstreamOptions&, Error& error) {
    error = Error("upstream " + target.text + ": DNS over HTTPS is not available in the Windows build", ErrorKind::Network);
    return nullptr;
}

}  // namespace sv::dns
