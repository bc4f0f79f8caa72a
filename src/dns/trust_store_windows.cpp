// Windows keeps its trusted roots in the certificate store, not in files OpenSSL could read.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "dns/trust_store.h"

namespace sv::dns {

void addSystemTrust(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (!roots) return;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x) continue;
        X509_STORE_add_cert(store, x);  // a duplicate is refused, which is fine
        X509_free(x);
    }
    CertCloseStore(roots, 0);
}

}  // namespace sv::dns
