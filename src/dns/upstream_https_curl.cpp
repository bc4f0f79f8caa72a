// DNS over HTTPS to one upstream with libcurl's multi interface: the wire message is POSTed as
// application/dns-message, over HTTP/2 when the server offers it, with the connections kept by
// the multi handle and reused (many queries multiplexed on one HTTP/2 connection). One thread per
// upstream drives curl; answers go back to the query's own event loop.
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <thread>

#include "core/log.h"
#include "dns/upstream_transports.h"

namespace sv::dns {
namespace {

// The largest answer accepted, 65535 bytes, which is also the largest size a DNS message length
// field can hold; collect stops a transfer whose body would pass it.
constexpr size_t kMaxAnswer = 65535;

// One query in flight. A unique_ptr owns it until start hands it to the easy handle, and done
// takes it back. body gathers the answer, and errors is curl's own error buffer for the transfer.
struct Request {
    net::io_context* io;
    std::vector<uint8_t> query;
    std::vector<uint8_t> body;
    RelayDone done;
    RelayTimeouts timeouts;
    char errors[CURL_ERROR_SIZE] = {};
};

// The curl write callback. Returning anything other than n makes curl end the transfer. For
// example, with 65000 bytes already held and a 600-byte chunk, the total would be 65600, which is
// more than 65535, so it returns 0.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    size_t n = size * count;
    if (r->body.size() + n > kMaxAnswer) return 0;  // ends the transfer with a write error
    r->body.insert(r->body.end(), data, data + n);
    return n;
}

class HttpsTransport final : public UpstreamTransport {
public:
    HttpsTransport(const UpstreamTarget& target, const UpstreamOptions& options)
        : target_(target), trustFile_(options.trustFile) {
        // curl_global_init must run once per process before the first multi handle is made,
        // however many transports are built.
        static std::once_flag init;
        std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        // Lets many transfers share one HTTP/2 connection, and opens no more than four connections
        // to the host.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 4L);
        headers_ = curl_slist_append(headers_, "Content-Type: application/dns-message");
        headers_ = curl_slist_append(headers_, "Accept: application/dns-message");
        // The thread starts last because run uses multi_ and headers_ straight away.
        thread_ = std::thread([this] { run(); });
    }

    ~HttpsTransport() override {
        // The thread is joined before the multi handle and headers are freed, so curl never
        // touches them after cleanup.
        stop();
        curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
    }

    // Ends the transfers still running (as failures) and the thread.
    void stop() override {
        {
            std::lock_guard lock(mu_);
            if (stop_) return;
            stop_ = true;
        }
        // Wakes curl_multi_poll so the loop sees stop_ at once rather than after up to a second.
        curl_multi_wakeup(multi_);
        thread_.join();
    }

    void exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts,
                  RelayDone done) override {
        auto r = std::make_unique<Request>();
        r->io = &io;
        r->query = std::move(query);
        r->done = std::move(done);
        r->timeouts = timeouts;
        {
            std::lock_guard lock(mu_);
            // r is cleared once it is queued. If r is still set after the lock, the transport was
            // stopped, and the query fails right here on the caller's thread.
            if (!stop_) {
                incoming_.push_back(std::move(r));
                r = nullptr;
            }
        }
        if (r) return finish(*r, Error("post " + target_.url + ": upstream removed", ErrorKind::Network));
        // Wakes the curl thread so the new request starts without waiting out the poll.
        curl_multi_wakeup(multi_);
    }

    int64_t connections() const override { return connects_.load(); }

private:
    // Each round takes the queued requests, drives all transfers, reports the finished ones, and
    // then sleeps up to 1000 ms or until woken.
    void run() {
        while (true) {
            std::vector<std::unique_ptr<Request>> taken;
            {
                std::lock_guard lock(mu_);
                if (stop_) break;
                taken.swap(incoming_);
            }
            for (auto& r : taken) start(std::move(r));
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg == CURLMSG_DONE) done(msg->easy_handle, msg->data.result);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        // Stopping: every transfer still running ends as a failure.
        std::vector<CURL*> running = running_;
        for (CURL* easy : running) done(easy, CURLE_ABORTED_BY_CALLBACK);
        std::lock_guard lock(mu_);
        for (auto& r : incoming_) finish(*r, Error("post " + target_.url + ": upstream removed", ErrorKind::Network));
        incoming_.clear();
    }

    void start(std::unique_ptr<Request> r) {
        CURL* easy = curl_easy_init();
        if (!easy) return finish(*r, Error("post " + target_.url + ": out of memory", ErrorKind::Network));
        curl_easy_setopt(easy, CURLOPT_URL, target_.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        // HTTP/2 is used when TLS negotiation offers it, and HTTP/1.1 otherwise. PIPEWAIT makes a
        // new transfer wait for a connection it can multiplex on instead of opening another.
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");  // straight to the resolver, like every other upstream
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
        // curl does not copy the POST body; it points into r->query. The Request stays alive,
        // owned by the handle, until done.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r->query.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(r->query.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, r.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->errors);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r->timeouts.connect.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r->timeouts.receive.count()));
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Sorvanta");
        if (!trustFile_.empty()) {
            // curl cannot add to the system store: the file and the system's certificate folder.
            curl_easy_setopt(easy, CURLOPT_CAINFO, trustFile_.c_str());
            curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
        }
        // From here the easy handle holds the Request until done reclaims it.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, r.release());
        curl_multi_add_handle(multi_, easy);
        running_.push_back(easy);
    }

    // Reads everything it needs from the handle before curl_easy_cleanup, then turns the curl
    // result into an Error for the caller.
    void done(CURL* easy, CURLcode result) {
        Request* raw = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        std::unique_ptr<Request> r(raw);
        long status = 0, connects = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        // Only new connections count, so a transfer on a reused connection adds 0. This makes
        // connections() the number of connections opened.
        connects_.fetch_add(connects);
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
        std::erase(running_, easy);

        std::string where = "post " + target_.url + ": ";
        if (result == CURLE_OPERATION_TIMEDOUT) return finish(*r, Error(where + "i/o timeout", ErrorKind::Timeout));
        if (result != CURLE_OK) {
            // curl's detailed error buffer is preferred, and the generic text for the code is used
            // when that buffer is empty.
            std::string text = r->errors[0] ? r->errors : curl_easy_strerror(result);
            if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE)
                log::error("Upstream ", target_.text, " refused: ", text);
            return finish(*r, Error(where + text, ErrorKind::Network));
        }
        if (status != 200) return finish(*r, Error(where + "HTTP status " + std::to_string(status), ErrorKind::Network));
        MessageView query, m;
        parseMessage(Bytes(r->query), query);
        Error error = checkRelayAnswer(query, Bytes(r->body), m);
        // A rejected answer is cleared so the caller gets an empty answer with the error.
        if (error) r->body.clear();
        finish(*r, error);
    }

    // Runs done on the query's own io_context. It moves done and body out of the Request, so the
    // Request can be freed as soon as this returns.
    static void finish(Request& r, const Error& error) {
        net::post(*r.io, [done = std::move(r.done), error, answer = std::move(r.body)]() mutable {
            done(error, std::move(answer));
        });
    }

    UpstreamTarget target_;
    std::string trustFile_;
    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::mutex mu_;
    bool stop_ = false;
    std::vector<std::unique_ptr<Request>> incoming_;
    std::vector<CURL*> running_;  // only on the curl thread
    // Atomic because connections() reads it from other threads while the curl thread adds to it.
    std::atomic<int64_t> connects_{0};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<UpstreamTransport> makeHttpsTransport(const UpstreamTarget& target, const UpstreamOptions& options,
                                                      Error&) {
    return std::make_unique<HttpsTransport>(target, options);
}

}  // namespace sv::dns
