// The system's trusted certificate authorities for the encrypted upstreams.
#pragma once

#include <openssl/ssl.h>

namespace sv::dns {

// Adds the system's trusted root certificates to `ctx`: OpenSSL's default paths on Linux, the
// certificate store on Windows (a static OpenSSL there has no certificate folder of its own).
void addSystemTrust(SSL_CTX* ctx);

}  // namespace sv::dns
