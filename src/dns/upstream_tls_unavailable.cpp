// For a build without OpenSSL (the Windows build until it has one): a tls:// upstream is
// refused when the upstream list is read, with the reason in the log.
#include "dns/upstream_transports.h"

namespace sv::dns {

std::unique_ptr<UpstreamTransport> makeTlsTransport(net::io_context&, const UpstreamTarget& target,
                                                    const UpstreamOptions&, Error& error) {
    error = Error("upstream " + target.text + ": DNS over TLS is not available in this build", ErrorKind::Network);
    return nullptr;
}

}  // namespace sv::dns
