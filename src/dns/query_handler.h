// The query handler: decides how every decoded query is answered (from local names, blocked,
// from the cache, or relayed upstream), and counts, records and traces each outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "activity/client_address.h"
#include "activity/stats.h"
#include "core/text.h"
#include "dns/forwarder_upstreams.h"
#include "dns/local_answer.h"
#include "dns/local_ip.h"
#include "dns/relay.h"
#include "dns/relay_refusals.h"
#include "dns/upstreams.h"
#include "dns/wire.h"
#include "lists/lists.h"
#include "net/net.h"
#include "querylog/query_log_row.h"

namespace sv {

class AnswerCache;
class QueryLog;
class Config;
class Insight;
class Settings;
struct Histories;
struct Lists;

namespace localnames {
class LocalNames;
class LocalNamesStore;
}  // namespace localnames

// The shared objects the DNS service works with; each owns its lock.
struct DnsContext {
    const Config& config;
    const Settings& settings;
    const Lists& lists;
    Stats& stats;
    Histories& histories;
    AnswerCache& cacheServ;
    Insight* insight = nullptr;  // the dashboard's per-minute counts and top lists, when kept
    QueryLog* queryLog = nullptr;  // one row per answered query, when kept
    // Own records, local zones and conditional forwarders, when kept; the handler builds the
    // forwarders' upstream sets whenever they change.
    localnames::LocalNamesStore* localNames = nullptr;
};

// The transport a client asked over.
enum class ClientProtocol : uint8_t { Udp, Tcp, Tls, Https };

// How a handler answers: the listener's side of one query.
class ResponseChannel {
public:
    virtual ~ResponseChannel() = default;
    // The client's address, kept in binary form until a page shows it.
    virtual ClientAddress remote() const = 0;
    virtual ClientProtocol protocol() const = 0;
    // The client ID an encrypted transport carried (a DNS over TLS server name's first label, a
    // DNS over HTTPS path); empty for plain DNS.
    virtual std::string_view clientId() const { return {}; }
    // Sends one message; a second one is ignored, and so are send errors.
    virtual void writeMsg(dns::Bytes message) = 0;
    // A channel for an answer that comes after the handler has returned (a relay). The answer
    // is sent, and a TCP connection moves on, when the last reference is released.
    virtual std::shared_ptr<ResponseChannel> keep() = 0;
};

// What the query log keeps of one query beyond the histories, gathered where its answer goes
// out. Views into the query, the answer and the verdict: valid while the outcome is recorded.
struct AnsweredQuery {
    dns::Bytes answer;  // as sent; empty when none went out
    TimePoint arrived{};
    ClientProtocol protocol = ClientProtocol::Udp;
    uint16_t type = 0, cls = 1;
    // What blocked it (an error's text comes from the outcome's note).
    ReasonKind reasonKind = ReasonKind::None;
    std::string_view reason;
    std::string_view clientName, group;  // the client's name and group, when known
    const dns::RelayRoute* route = nullptr;  // a relayed answer's upstream
};

class QueryHandler {
public:
    QueryHandler(const DnsContext& ctx, net::io_context& io);
    ~QueryHandler();

    // Handles one query that has a question. Never throws: failures are counted and recorded.
    void dnsHandler(ResponseChannel& w, const dns::MessageView& query);

    // The blocked answer for the query, written into `out` (kMaxOwnAnswer bytes); its length.
    size_t createBlockedMsg(const dns::MessageView& query, uint8_t* out);

    int64_t relaysInFlight() const { return inFlight_.load(); }
    // Queries answered SERVFAIL because MaxRelaysInFlight relays were in flight.
    int64_t relaysRefused() const { return refusals_.total(); }
    void setRelayTimeouts(const dns::RelayTimeouts& t) { timeouts_ = t; }
    // The upstreams of a list or of encrypted entries, for the dashboard (empty for one plain
    // upstream).
    std::vector<dns::UpstreamStatus> upstreamStatus() const { return upstreams_.status(); }
    // The conditional forwarders' upstreams, for the local names page.
    std::vector<dns::ForwarderStatus> forwarderStatus() const { return forwarders_.status(); }
    dns::Upstreams& upstreams() { return upstreams_; }
    // Builds the upstream set from the configuration again (it is built once at the start), for
    // a configuration that changed. Queries already relayed finish on the set they started on.
    void reloadUpstreams();
    // Ends the encrypted connections of the main and the forwarders' upstreams, and stops
    // following the local names; called before the event loops stop. Later relays fail.
    void stopUpstreams();

private:
    struct Names;
    struct PendingRelay;
    struct Chase;

    // How a query ended; each is counted and recorded in one place, recordOutcome.
    enum class Outcome { Local, Blocked, Cached, Relayed, Timeout, Error };

    void recordQuery(uint16_t id, std::string_view domain, const ClientAddress& source, TimePoint at);
    void recordOutcome(Outcome outcome, uint16_t id, std::string_view domain, const ClientAddress& source,
                       std::string_view note, TimePoint at, const AnsweredQuery& answered, bool nameKnown = true);

    // Local names and conditional forwarding: true when the query is answered (or its answer
    // is under way); else `forwardTo` is the forwarder's upstream set, or stays null.
    bool answerLocally(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                       const ClientAddress& source, TimePoint at, std::shared_ptr<dns::Upstreams>& forwardTo);
    const localnames::LocalNames& localNames() const;
    void chaseTarget(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                     const ClientAddress& source, TimePoint at, const localnames::LocalNames& ln,
                     const dns::LocalAnswer& chain, uint8_t* out, size_t limit);
    void answerBlocked(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                       const ClientAddress& source, TimePoint at, BlockingList blockedBy,
                       std::string_view note = {});
    bool answerFromCache(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                         const ClientAddress& source, TimePoint at);
    void relay(ResponseChannel& w, const dns::MessageView& query, const Names& names, const ClientAddress& source,
               TimePoint at, std::shared_ptr<dns::Upstreams> forwardTo);
    void startRelay(std::shared_ptr<PendingRelay> pending, std::shared_ptr<dns::Upstreams> forwardTo);
    void relayAnswered(PendingRelay& p, const std::vector<uint8_t>& answer, const dns::RelayRoute& route);
    void relayFailed(PendingRelay& p, const Error& error, const dns::RelayRoute& route);
    void handlerFailed(const ClientAddress& source, std::string_view description);

    DnsContext ctx_;
    net::io_context& io_;
    LocalIPCache localIP_;
    dns::RelayTimeouts timeouts_;
    std::atomic<int64_t> inFlight_{0};
    int64_t maxInFlight_;
    dns::RelayRefusals refusals_;
    dns::Upstreams upstreams_;
    dns::ForwarderUpstreams forwarders_;
    uint64_t localNamesListener_ = 0;

    // The counters of the query path, resolved once.
    Counter queries_, blockedQueries_, relayedQueries_, relayedQueryTimeouts_, queryErrors_, localQueries_;
    Counter cacheAttempts_, cacheHits_, cacheMisses_;
};

// The lifetime text of the "Cached: " trace entry: "0", "30s", "5m0s", "1h1m1s".
std::string lifetimeText(std::chrono::seconds lifetime);

}  // namespace sv
