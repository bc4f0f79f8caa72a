// DNS over HTTPS to one upstream through WinHTTP: the wire message is POSTed as
// application/dns-message on one WinHTTP session per upstream, which keeps its connections and
// reuses them (HTTP/2, one connection for all, where the system offers it; HTTP/1.1 otherwise).
// A few worker threads per upstream make the blocking calls; every query has its own deadline
// timer on its event loop, so a slow request never holds its client past the time-out.
//
// Certificates are checked by WinHTTP against the system store. With `RelayTrustFile`, WinHTTP
// is told to let an unknown root, another name and expired dates through, and the chain is
// checked here instead, before the query is written: it must end at a system root or at one of
// the file's certificates, be in date, and be for the upstream's name.
// Asio first: it brings winsock2.h, which must come before windows.h.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <windows.h>
#include <winhttp.h>
#include <wincrypt.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/file.h"
#include "core/log.h"
#include "core/wide_text.h"
#include "dns/upstream_transports.h"

namespace sv::dns {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxAnswer = 65535;
// Requests at once per upstream: the connections of an HTTP/1.1 upstream, and the queries in
// flight on one HTTP/2 connection.
constexpr int kWorkers = 4;

// Closes a WinHTTP handle when it goes out of scope.
struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET h) : h(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
    explicit operator bool() const { return h != nullptr; }
};

// One relayed query. `finish` may be called from a worker and from the deadline timer; the
// first call counts.
struct Request : std::enable_shared_from_this<Request> {
    Request(net::io_context& io, std::vector<uint8_t> q, RelayDone d, const RelayTimeouts& t)
        : strand(net::make_strand(io)), timer(strand), query(std::move(q)), done(std::move(d)), timeouts(t),
          deadline(SteadyClock::now() + t.receive) {}

    void finish(const Error& error, std::vector<uint8_t> answer) {
        if (finished.exchange(true)) return;
        net::post(strand, [self = shared_from_this(), error, answer = std::move(answer)]() mutable {
            self->timer.cancel();
            RelayDone done = std::move(self->done);
            done(error, std::move(answer));
        });
    }

    net::strand<net::io_context::executor_type> strand;
    net::steady_timer timer;
    std::vector<uint8_t> query;
    RelayDone done;
    RelayTimeouts timeouts;
    SteadyClock::time_point deadline;
    std::atomic<bool> finished{false};
};

// What the status callback learns about one request.
struct Watch {
    std::atomic<int64_t>* connects = nullptr;
    DWORD secureFailure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* watch = reinterpret_cast<Watch*>(context);
    if (!watch) return;
    if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) watch->connects->fetch_add(1);
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info && length >= sizeof(DWORD))
        watch->secureFailure = *static_cast<DWORD*>(info);
}

// The PEM certificates of `RelayTrustFile`, in a memory store.
class TrustFile {
public:
    ~TrustFile() {
        if (store_) CertCloseStore(store_, 0);
    }

    Error load(const std::string& path) {
        Result<std::string> file = readFile(path);
        if (file.error) return Error("RelayTrustFile " + path + ": cannot be read", ErrorKind::Network);
        const std::string& pem = file.value;
        store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        if (!store_) return Error("RelayTrustFile " + path + ": no certificate store", ErrorKind::Network);
        const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
        for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
            size_t stop = pem.find(end, at);
            if (stop == std::string::npos) break;
            stop += end.size();
            std::string block = pem.substr(at, stop - at);
            at = stop;
            DWORD size = 0;
            if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                      nullptr, &size, nullptr, nullptr))
                continue;
            std::vector<BYTE> der(size);
            if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                      der.data(), &size, nullptr, nullptr))
                continue;
            der.resize(size);
            if (CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                                 nullptr))
                certs_.push_back(std::move(der));
        }
        if (certs_.empty()) return Error("RelayTrustFile " + path + ": no PEM certificate in it", ErrorKind::Network);
        return {};
    }

    // Empty when `cert` chains to a system root or to a certificate of the file and is for
    // `name`; otherwise why not.
    std::string verify(PCCERT_CONTEXT cert, const std::wstring& name, const std::string& nameText) const {
        // The file's certificates and the intermediates the server sent help build the chain.
        HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (!extra) return "no certificate store";
        CertAddStoreToCollection(extra, store_, 0, 0);
        if (cert->hCertStore) CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
        LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain);
        CertCloseStore(extra, 0);
        if (!built || !chain) return "no certificate chain";

        bool endsInFile = false;
        if (chain->cChain > 0) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[chain->cChain - 1];
            if (simple->cElement > 0) endsInFile = inFile(simple->rgpElement[simple->cElement - 1]->pCertContext);
        }
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        // A root of the file is trusted: only the "unknown root" verdict is waived for it. An
        // address matched above needs no name check from the policy.
        ssl.fdwChecks = (endsInFile ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) |
                        (hasAddress(cert, nameText) ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
        ssl.pwszServerName = const_cast<wchar_t*>(name.c_str());
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
        CertFreeCertificateChain(chain);
        if (!checked) return "certificate policy unavailable";
        return refusal(static_cast<HRESULT>(status.dwError), nameText);
    }

    static std::string refusal(HRESULT code, const std::string& name) {
        switch (code) {
            case S_OK: return {};
            case CERT_E_CN_NO_MATCH: return "certificate is not for " + name;
            case CERT_E_UNTRUSTEDROOT:
            case CERT_E_CHAINING: return "certificate is not trusted";
            case TRUST_E_CERT_SIGNATURE: return "certificate signature is not valid";
            case CERT_E_EXPIRED: return "certificate has expired";
            case CERT_E_WRONG_USAGE: return "certificate is not for server authentication";
            case CERT_E_REVOKED: return "certificate is revoked";
        }
        char text[40];
        std::snprintf(text, sizeof text, "certificate error 0x%08lx", static_cast<unsigned long>(code));
        return text;
    }

private:
    // Whether `name` is an IP address that the certificate names among its subject alternative
    // names. Some crypt32 versions (Wine's) match only DNS names in the SSL policy.
    static bool hasAddress(PCCERT_CONTEXT cert, const std::string& name) {
        ErrorCode ec;
        net::ip::address ip = net::ip::make_address(name, ec);
        if (ec) return false;
        std::vector<BYTE> want;
        if (ip.is_v4()) {
            auto b = ip.to_v4().to_bytes();
            want.assign(b.begin(), b.end());
        } else {
            auto b = ip.to_v6().to_bytes();
            want.assign(b.begin(), b.end());
        }
        PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                                cert->pCertInfo->rgExtension);
        if (!ext) return false;
        CERT_ALT_NAME_INFO* names = nullptr;
        DWORD size = 0;
        if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
            return false;
        bool found = false;
        for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
            const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
            found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == want.size() &&
                    std::equal(want.begin(), want.end(), e.IPAddress.pbData);
        }
        LocalFree(names);
        return found;
    }

    bool inFile(PCCERT_CONTEXT c) const {
        for (const auto& der : certs_)
            if (der.size() == c->cbCertEncoded && std::equal(der.begin(), der.end(), c->pbCertEncoded)) return true;
        return false;
    }

    HCERTSTORE store_ = nullptr;
    std::vector<std::vector<BYTE>> certs_;
};

// How one attempt ended: a connection that broke under a request may be tried once more.
struct Outcome {
    Error error;
    std::vector<uint8_t> answer;
    bool broken = false;
};

class HttpsTransport final : public UpstreamTransport {
public:
    HttpsTransport(const UpstreamTarget& target, std::unique_ptr<TrustFile> trust)
        : target_(target), trust_(std::move(trust)), name_(wide(target.tlsName)) {}

    // Opens the session and starts the workers.
    Error open() {
        std::wstring url = wide(target_.url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS)
            return Error("upstream " + target_.text + ": not a usable https URL", ErrorKind::Network);
        std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        path_.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
        path_.append(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
        if (path_.empty()) path_ = L"/";

        // Straight to the resolver, like every other upstream: no proxy.
        session_.h = WinHttpOpen(L"Sorvanta", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
        if (!session_) return Error("upstream " + target_.text + ": " + errorText(GetLastError()), ErrorKind::Network);
        // HTTP/2 where this WinHTTP has it (Windows 10 1607 on); older ones, and Wine, speak HTTP/1.1.
        DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
        if (!WinHttpSetOption(session_.h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2))
            log::debug("Upstream ", target_.text, ": HTTP/2 not offered by WinHTTP here, using HTTP/1.1");
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        if (!WinHttpSetOption(session_.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            WinHttpSetOption(session_.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
        }
        WinHttpSetStatusCallback(session_.h, onStatus,
                                 WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
        connect_.h = WinHttpConnect(session_.h, host.c_str(), parts.nPort, 0);
        if (!connect_) return Error("upstream " + target_.text + ": " + errorText(GetLastError()), ErrorKind::Network);
        for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { run(); });
        return {};
    }

    ~HttpsTransport() override { stop(); }

    // Lets the requests under way end (each within its time-out), fails the queued ones, and
    // ends the workers.
    void stop() override {
        {
            std::lock_guard lock(mu_);
            if (stop_) return;
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& w : workers_) w.join();
        std::deque<std::shared_ptr<Request>> left;
        {
            std::lock_guard lock(mu_);
            left.swap(queue_);
        }
        for (auto& r : left) r->finish(failure("upstream removed"), {});
    }

    void exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts,
                  RelayDone done) override {
        auto r = std::make_shared<Request>(io, std::move(query), std::move(done), timeouts);
        {
            std::lock_guard lock(mu_);
            if (stop_) return r->finish(failure("upstream removed"), {});
            // The query's whole time, waiting for a worker included.
            r->timer.expires_at(r->deadline);
            // The timer may fire after this transport has gone: it keeps its own copy of the text.
            r->timer.async_wait([r, text = where() + "i/o timeout"](const ErrorCode& ec) {
                if (!ec) r->finish(Error(text, ErrorKind::Timeout), {});
            });
            queue_.push_back(r);
        }
        wake_.notify_one();
    }

    int64_t connections() const override { return connects_.load(); }

private:
    std::string where() const { return "post " + target_.url + ": "; }
    Error failure(const std::string& why) const { return Error(where() + why, ErrorKind::Network); }

    void run() {
        while (true) {
            std::shared_ptr<Request> r;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                r = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                perform(*r);
            } catch (const std::exception& e) {
                r->finish(failure(e.what()), {});
            }
        }
    }

    // A request whose connection broke under it is sent once more, as long as time is left.
    void perform(Request& r) {
        for (int attempt = 0;; ++attempt) {
            if (r.finished) return;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - SteadyClock::now());
            if (left.count() <= 0) return r.finish(Error(where() + "i/o timeout", ErrorKind::Timeout), {});
            Outcome o = post(r, left);
            if (o.broken && attempt == 0) {
                log::debug("Upstream ", target_.text, ": ", o.error.message(), ", sending once more");
                continue;
            }
            return r.finish(o.error, std::move(o.answer));
        }
    }

    Outcome post(Request& r, std::chrono::milliseconds left) {
        Outcome o;
        Watch watch;
        watch.connects = &connects_;
        Handle req(WinHttpOpenRequest(connect_.h, L"POST", path_.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
        if (!req) return fail(o, GetLastError(), watch);
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&watch);
        WinHttpSetOption(req.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
        int all = static_cast<int>(left.count());
        WinHttpSetTimeouts(req.h, all, static_cast<int>(std::min(r.timeouts.connect, left).count()),
                           static_cast<int>(std::min(r.timeouts.send, left).count()), all);
        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
        WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
        if (trust_) {
            // The chain, the name and the dates are checked here, before the query goes out
            // (see verify below).
            DWORD relax = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                          SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
            WinHttpSetOption(req.h, WINHTTP_OPTION_SECURITY_FLAGS, &relax, sizeof relax);
        }
        static const wchar_t kHeaders[] = L"Content-Type: application/dns-message\r\nAccept: application/dns-message";
        DWORD size = static_cast<DWORD>(r.query.size());
        if (!trust_) {
            if (!WinHttpSendRequest(req.h, kHeaders, static_cast<DWORD>(-1), r.query.data(), size, size, 0))
                return fail(o, GetLastError(), watch);
        } else {
            // Connected and handshaken after the head: the query is written only to a server
            // whose certificate passed.
            if (!WinHttpSendRequest(req.h, kHeaders, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, size, 0))
                return fail(o, GetLastError(), watch);
            if (std::string why = verify(req.h); !why.empty()) return refuse(o, why);
            DWORD written = 0;
            if (!WinHttpWriteData(req.h, r.query.data(), size, &written)) return fail(o, GetLastError(), watch);
        }
        if (!WinHttpReceiveResponse(req.h, nullptr)) return fail(o, GetLastError(), watch);
        DWORD status = 0, statusSize = sizeof status;
        if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                                 &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
            return fail(o, GetLastError(), watch);
        std::vector<uint8_t> body;
        uint8_t chunk[4096];
        while (true) {
            DWORD got = 0;
            if (!WinHttpReadData(req.h, chunk, sizeof chunk, &got)) return fail(o, GetLastError(), watch);
            if (got == 0) break;
            if (body.size() + got > kMaxAnswer) {
                o.error = failure("answer larger than 65535 bytes");
                return o;
            }
            body.insert(body.end(), chunk, chunk + got);
        }
        if (status != 200) {
            o.error = failure("HTTP status " + std::to_string(status));
            return o;
        }
        MessageView query, m;
        parseMessage(Bytes(r.query), query);
        o.error = checkRelayAnswer(query, Bytes(body), m);
        if (!o.error) o.answer = std::move(body);
        return o;
    }

    // With a trust file: the server certificate of the request's connection must pass. The
    // last certificate that passed is remembered for an hour, so a kept connection costs one
    // comparison.
    std::string verify(HINTERNET req) {
        PCCERT_CONTEXT cert = nullptr;
        DWORD size = sizeof cert;
        if (!WinHttpQueryOption(req, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
            return "no server certificate";
        std::vector<BYTE> der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        {
            std::lock_guard lock(mu_);
            if (der == passed_ && SteadyClock::now() - passedAt_ < std::chrono::hours(1)) {
                CertFreeCertificateContext(cert);
                return {};
            }
        }
        std::string why = trust_->verify(cert, name_, target_.tlsName);
        CertFreeCertificateContext(cert);
        if (why.empty()) {
            std::lock_guard lock(mu_);
            passed_ = std::move(der);
            passedAt_ = SteadyClock::now();
        }
        return why;
    }

    Outcome& refuse(Outcome& o, const std::string& why) {
        log::error("Upstream ", target_.text, " refused: ", why);
        o.error = failure("certificate refused: " + why);
        return o;
    }

    Outcome& fail(Outcome& o, DWORD code, const Watch& watch) {
        switch (code) {
            case ERROR_WINHTTP_TIMEOUT: o.error = Error(where() + "i/o timeout", ErrorKind::Timeout); return o;
            case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return refuse(o, "certificate is not for " + target_.tlsName);
            case ERROR_WINHTTP_SECURE_INVALID_CA: return refuse(o, "certificate is not trusted");
            case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return refuse(o, "certificate has expired");
            case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return refuse(o, "certificate is not for server authentication");
            case ERROR_WINHTTP_SECURE_CERT_REVOKED: return refuse(o, "certificate is revoked");
            case ERROR_WINHTTP_SECURE_INVALID_CERT: return refuse(o, "certificate is invalid");
            case ERROR_WINHTTP_SECURE_FAILURE: {
                DWORD f = watch.secureFailure;
                if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return refuse(o, "certificate is not for " + target_.tlsName);
                if (f & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return refuse(o, "certificate is not trusted");
                if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return refuse(o, "certificate has expired");
                if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return refuse(o, "certificate is revoked");
                if (f) return refuse(o, "certificate is invalid");
                o.error = failure("TLS handshake failed");
                return o;
            }
            // A kept connection the server had closed, or one that broke under the request.
            case ERROR_WINHTTP_CONNECTION_ERROR:
            case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            case ERROR_WINHTTP_RESEND_REQUEST: o.broken = true; break;
        }
        o.error = failure(errorText(code));
        return o;
    }

    static std::string errorText(DWORD code) {
        switch (code) {
            case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused";
            case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "no such host";
            case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
            case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid server response";
            case ERROR_WINHTTP_RESEND_REQUEST: return "connection closed";
            case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS handshake failed";
            case ERROR_WINHTTP_OPERATION_CANCELLED: return "cancelled";
        }
        return "WinHTTP error " + std::to_string(code);
    }

    UpstreamTarget target_;
    std::unique_ptr<TrustFile> trust_;
    std::wstring name_;
    std::wstring path_;
    Handle session_, connect_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::deque<std::shared_ptr<Request>> queue_;
    std::vector<BYTE> passed_;  // the last server certificate that passed the trust file check
    SteadyClock::time_point passedAt_;
    std::atomic<int64_t> connects_{0};
    std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<UpstreamTransport> makeHttpsTransport(const UpstreamTarget& target, const UpstreamOptions& options,
                                                      Error& error) {
    std::unique_ptr<TrustFile> trust;
    if (!options.trustFile.empty()) {
        trust = std::make_unique<TrustFile>();
        if ((error = trust->load(options.trustFile))) return nullptr;
    }
    auto transport = std::make_unique<HttpsTransport>(target, std::move(trust));
    if ((error = transport->open())) return nullptr;
    return transport;
}

}  // namespace sv::dns
