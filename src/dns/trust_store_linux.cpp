/*
 * Loads OpenSSL's default certificate files and folders into the context's trust store.
 */
#include "dns/trust_store.h"

namespace sv::dns {

void addSystemTrust(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace sv::dns
