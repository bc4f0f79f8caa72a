// The encrypted transports to an upstream: DNS over TLS and DNS over HTTPS. Each returns null
// with an error when the build cannot offer it.
#pragma once

#include <memory>

#include "dns/upstreams.h"

namespace sv::dns {

std::unique_ptr<UpstreamTransport> makeTlsTransport(net::io_context& io, const UpstreamTarget& target,
                                                    const UpstreamOptions& options, Error& error);

std::unique_ptr<UpstreamTransport> makeHttpsTransport(const UpstreamTarget& target, const UpstreamOptions& options,
                                                      Error& error);

}  // namespace sv::dns
