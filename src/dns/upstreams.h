// The upstream servers a relayed query can go to: the entries of `RelayNameServer`, how the
// fastest healthy one is chosen, and failover to the next one within the client's time-out.
//
// One plain entry (no comma, no scheme) is relayed exactly as it always was: the entry plus
// ":" plus `RelayNameServerPort`, one fresh exchange per query, its error passed on unchanged.
// A list, or an encrypted entry, goes through the set below: each upstream keeps a smoothed
// response time, queries and failures; a failure or time-out marks it down for a back-off that
// doubles on every further failure (capped), after which one query probes it again.
//
// The set is built when the configuration is read (or changed) and published whole; a relayed
// query takes the current set with one atomic load and keeps it until its exchange ends, so a
// new set never waits for the queries of the old one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dns/relay.h"
#include "net/net.h"

namespace sv::dns {

// One entry of `RelayNameServer`.
struct UpstreamTarget {
    enum class Transport { Udp, Tls, Https };
    Transport transport = Transport::Udp;
    std::string text;     // as configured, for the log and the pages
    std::string address;  // "host:port" ("[v6]:port"): Udp and Tls
    std::string host;     // Tls and Https: where to connect
    uint16_t port = 0;
    std::string tlsName;  // Tls and Https: the name the certificate must carry
    std::string url;      // Https
};

// Parses one entry; a plain entry without a port gets `defaultPort`.
Error parseUpstream(std::string_view entry, std::string_view defaultPort, UpstreamTarget& out);

// How one upstream is reached. `done` runs on `io`, once.
class UpstreamTransport {
public:
    virtual ~UpstreamTransport() = default;
    virtual void exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts,
                          RelayDone done) = 0;
    // The same, telling the completion `route`; a transport whose route can change on the way
    // (plain DNS retried over TCP) tells its own.
    virtual void exchangeRouted(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts,
                                RelayRoute route, RoutedRelayDone done) {
        exchange(io, std::move(query), timeouts,
                 [route, done = std::move(done)](const Error& error, std::vector<uint8_t> answer) {
                     done(error, std::move(answer), route);
                 });
    }
    // Connections opened (TLS handshakes for the encrypted transports).
    virtual int64_t connections() const { return 0; }
    // Called before the event loops stop: nothing may be posted to them after it.
    virtual void stop() {}
};

// What the dashboard shows of one upstream.
struct UpstreamStatus {
    std::string name;
    bool up = true;
    double latencyMs = -1;  // smoothed; -1 before the first answer
    int64_t queries = 0;
    int64_t failures = 0;
    int64_t connections = 0;
};

struct UpstreamOptions {
    std::chrono::milliseconds backoff{2000};     // the first back-off after a failure
    std::chrono::milliseconds maxBackoff{60000};  // where doubling stops
    std::string trustFile;                        // `RelayTrustFile`
};

class Upstreams {
public:
    // Encrypted transports keep their connections on `io`.
    explicit Upstreams(net::io_context& io);
    ~Upstreams();

    // Builds the set that `relayNameServer` and `defaultPort` name and publishes it. A bad entry
    // is logged at error level now, not at the first query that would use it.
    void configure(const std::string& relayNameServer, const std::string& defaultPort,
                   const UpstreamOptions& options);
    // The same for a list that is never relayed the old way, even with one plain entry: each
    // entry is parsed as an entry of a list ("192.168.1.1:5353" keeps its port). Conditional
    // forwarders use it.
    void configureList(const std::string& entries, const std::string& defaultPort, const UpstreamOptions& options);
    // For tests: the configured upstreams again, with other options (fresh figures).
    void setOptions(const UpstreamOptions& options);

    // Relays `query` to the current set. `done` runs on `io` with the answer, or with the error
    // of the last upstream tried.
    void exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts, RelayDone done);
    // The same, also telling which upstream answered (or failed last) and over which transport.
    void exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts,
                  RoutedRelayDone done);

    // The upstreams of the current set; empty for one plain upstream, which the pages do not
    // list.
    std::vector<UpstreamStatus> status() const;

    // Ends the encrypted transports' connections and threads; called while the event loops
    // still run, before they stop. Later queries fail.
    void stop();

    struct Set;

private:
    // Publishes `set` and keeps track of the one it replaces (under mu_).
    void publish(std::shared_ptr<const Set> set);
    // configure and configureList: with `alwaysList`, even one plain entry is parsed as a list.
    void configureSet(const std::string& text, const std::string& defaultPort, const UpstreamOptions& options,
                      bool alwaysList);

    net::io_context& io_;
    std::atomic<std::shared_ptr<const Set>> set_;
    std::mutex mu_;  // configure, setOptions and stop, one at a time
    std::string relay_, port_;  // what the set is built from
    bool alwaysList_ = false;
    UpstreamOptions options_;
    std::vector<std::weak_ptr<const Set>> retired_;  // replaced sets that queries may still use
};

// True for a value that names one plain upstream: relayed as it always was.
bool isSinglePlainUpstream(std::string_view relayNameServer);

}  // namespace sv::dns
