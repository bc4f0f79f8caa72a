// The query handler. One query, in order: count and record it, answer it from local names (or
// pick a conditional forwarder), decide whether it is blocked, answer blocked, answer from the
// cache, or relay it upstream and answer (or fail) when the exchange ends.
#include "dns/query_handler.h"

#include <algorithm>

#include "activity/history.h"
#include "activity/insight.h"
#include "activity/stats.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/log.h"
#include "dns/answer_cache.h"
#include "dns/format_msg.h"
#include "dns/mnemonics.h"
#include "dns/query_log_entry.h"
#include "dns/reply.h"
#include "lists/lists.h"
#include "localnames/local_names_store.h"
#include "net/event_loops.h"
#include "querylog/query_log.h"
#include "state/settings.h"

namespace sv {
namespace {

void traceMsg(std::string_view format, dns::Bytes message) {
    if (log::enabled(Level::Trace)) log::tracef(format, dns::formatMsg(message));
}

dns::Bytes bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Room for a cache key: a name, the class and the type.
constexpr size_t kMaxCacheKey = dns::kMaxNameText + 32;

// The cache key: qname SP qclass SP qtype. A type without a mnemonic is keyed by its number
// (TYPE65), so two such types never share an entry.
std::string_view writeCacheKey(std::string_view qname, uint16_t cls, uint16_t type, char* out) {
    char typeBuf[16];
    std::string_view clsName = dns::className(cls);
    std::string_view typeName = dns::typeText(type, typeBuf);
    char* p = std::copy(qname.begin(), qname.end(), out);
    *p++ = ' ';
    p = std::copy(clsName.begin(), clsName.end(), p);
    *p++ = ' ';
    p = std::copy(typeName.begin(), typeName.end(), p);
    return {out, static_cast<size_t>(p - out)};
}

// Local answers are written here: room for the longest message, one buffer per worker thread.
constexpr size_t kLocalAnswerRoom = 65535;
uint8_t* localAnswerBuffer() {
    thread_local uint8_t buffer[kLocalAnswerRoom];
    return buffer;
}

// A local CNAME chain that loops or runs too long is answered SERVFAIL and recorded as an error.
constexpr std::string_view kBrokenChain = "Local CNAME chain loops or is longer than 8";

// A query for a CNAME's target: its own random ID, RD set, class IN, and an OPT record so a
// large answer can come over UDP.
std::vector<uint8_t> targetQuery(std::string_view target, uint16_t type) {
    uint8_t id[2] = {0, 0};
    (void)crypto::randomBytes(id, sizeof id);
    std::vector<uint8_t> q = {id[0], id[1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
    std::string name = localnames::nameWire(target);
    q.insert(q.end(), name.begin(), name.end());
    q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    constexpr uint16_t payload = dns::kLocalEdnsPayload;
    q.insert(q.end(), {0, 0, 41, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload), 0, 0, 0, 0, 0, 0});
    return q;
}

}  // namespace

// The names derived from the first question, kept on the stack: `domain` for the lists, the
// histories and the log; `key` for the answer cache, made when first asked for (a blocked query
// never needs it).
struct QueryHandler::Names {
    explicit Names(const dns::MessageView& q) : query(q) {
        name = dns::nameText(q.wire, q.question.start, text);
        size_t begin = name.find_first_not_of('.');
        size_t end = name.find_last_not_of('.');
        domainView = begin == std::string_view::npos ? std::string_view{} : name.substr(begin, end - begin + 1);
    }
    std::string_view domain() const { return domainView; }
    std::string_view cacheKey() const {
        if (keyView.empty()) {
            // The question name with one trailing dot removed.
            std::string_view qname = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
            keyView = writeCacheKey(qname, query.question.cls, query.question.type, key);
        }
        return keyView;
    }

    const dns::MessageView& query;
    char text[dns::kMaxNameText];
    std::string_view name, domainView;
    mutable char key[kMaxCacheKey];
    mutable std::string_view keyView;
};

// A local CNAME whose target is resolved upstream: the original query and the chain written so
// far, which the target's answer completes.
struct QueryHandler::Chase {
    std::vector<uint8_t> original;
    std::vector<uint8_t> chain;
    std::string target;
    size_t limit;  // the largest answer the client takes
};

// What a relay needs once the handler has returned.
struct QueryHandler::PendingRelay {
    std::shared_ptr<ResponseChannel> channel;
    std::vector<uint8_t> query;
    uint16_t id;
    std::string domain;
    std::string key;
    ClientAddress source;
    TimePoint arrived;
    uint16_t type, cls;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::unique_ptr<Chase> chase = nullptr;  // set when `query` asks for a local CNAME's target
};

QueryHandler::QueryHandler(const DnsContext& ctx, net::io_context& io)
    : ctx_(ctx),
      io_(io),
      maxInFlight_(ctx.config.maxRelaysInFlight()),
      refusals_(io, maxInFlight_),
      upstreams_(io),
      forwarders_(io),
      queries_(ctx.stats, "Queries"),
      blockedQueries_(ctx.stats, "BlockedQueries"),
      relayedQueries_(ctx.stats, "RelayedQueries"),
      relayedQueryTimeouts_(ctx.stats, "RelayedQueryTimeouts"),
      queryErrors_(ctx.stats, "QueryErrors"),
      localQueries_(ctx.stats, "LocalQueries"),
      cacheAttempts_(ctx.stats, "cache.server.attempts"),
      cacheHits_(ctx.stats, "cache.server.hits"),
      cacheMisses_(ctx.stats, "cache.server.misses") {
    reloadUpstreams();
    if (ctx_.localNames) {
        localNamesListener_ = ctx_.localNames->addListener([this](const localnames::LocalNames& ln) {
            dns::UpstreamOptions options;
            options.trustFile = ctx_.config.relayTrustFile();
            forwarders_.update(ln.forwarders(), options);
        });
    }
}

QueryHandler::~QueryHandler() {
    if (ctx_.localNames && localNamesListener_) ctx_.localNames->removeListener(localNamesListener_);
}

void QueryHandler::reloadUpstreams() {
    dns::UpstreamOptions options;
    options.trustFile = ctx_.config.relayTrustFile();
    upstreams_.configure(ctx_.config.relayNameServer(), ctx_.config.relayNameServerPort(), options);
}

void QueryHandler::stopUpstreams() {
    if (ctx_.localNames && localNamesListener_) ctx_.localNames->removeListener(localNamesListener_);
    localNamesListener_ = 0;
    upstreams_.stop();
    forwarders_.stop();
}

void QueryHandler::dnsHandler(ResponseChannel& w, const dns::MessageView& query) {
    ClientAddress source;
    try {
        source = w.remote();
        Names names(query);
        TimePoint now = Clock::now();
        recordQuery(query.id(), names.domain(), source, now);
        traceMsg("Query = %s", query.wire);

        // Local names and conditional forwarding: an answer of our own, or the upstreams of the
        // forwarder whose domain the name is in (filtered and cached as usual below).
        std::shared_ptr<dns::Upstreams> forwardTo;
        if (ctx_.localNames && answerLocally(w, query, names, source, now, forwardTo)) return;

        BlockingList blockedBy = blockingList(ctx_.lists, ctx_.settings, names.domain());
        if (blockedBy != BlockingList::None && ctx_.settings.FilteringEnabled)
            return answerBlocked(w, query, names, source, now, blockedBy);
        if (ctx_.settings.CacheServerEnabled && answerFromCache(w, query, names, source, now)) return;
        relay(w, query, names, source, now, std::move(forwardTo));
    } catch (const std::exception& e) {
        handlerFailed(source, e.what());
    } catch (...) {
        handlerFailed(source, "unknown failure while handling a query");
    }
}

void QueryHandler::recordQuery(uint16_t id, std::string_view domain, const ClientAddress& source, TimePoint at) {
    queries_.Increment();
    ctx_.histories.queryHistory.Add(id, domain, source, "", at);
}

void QueryHandler::recordOutcome(Outcome outcome, uint16_t id, std::string_view domain, const ClientAddress& source,
                                 std::string_view note, TimePoint at, const AnsweredQuery& answered, bool nameKnown) {
    QueryOutcome counted = QueryOutcome::Error;
    LoggedVerdict logged{Verdict::Error, ReasonKind::Failure, note};  // the query log's verdict and reason
    switch (outcome) {
        case Outcome::Local:  // counted apart; the query history holds it, as it holds every query
            localQueries_.Increment();
            counted = QueryOutcome::Local;
            logged = {Verdict::Local, ReasonKind::None, {}};
            break;
        case Outcome::Blocked:
            blockedQueries_.Increment();
            ctx_.histories.blockedHistory.Add(id, domain, source, note, at);
            counted = QueryOutcome::Blocked;
            logged = {Verdict::Blocked, answered.reasonKind, answered.reason};
            break;
        case Outcome::Relayed:
        case Outcome::Cached:  // an answer from the cache counts and reads as a relayed one
            relayedQueries_.Increment();
            ctx_.histories.relayedHistory.Add(id, domain, source, note, at);
            counted = outcome == Outcome::Cached ? QueryOutcome::Cached : QueryOutcome::Relayed;
            logged = {outcome == Outcome::Cached ? Verdict::Cached : Verdict::Relayed, answered.reasonKind,
                      answered.reason};
            break;
        case Outcome::Timeout:
            relayedQueryTimeouts_.Increment();
            ctx_.histories.timeoutHistory.Add(id, domain, source, note, at);
            counted = QueryOutcome::Timeout;
            logged.reasonKind = ReasonKind::Timeout;
            break;
        case Outcome::Error:
            queryErrors_.Increment();
            ctx_.histories.errorHistory.Add(id, domain, source, note, at);
            break;
    }
    if (ctx_.insight) ctx_.insight->Answered(counted, nameKnown ? domain : std::string_view{}, source, at);
    if (ctx_.queryLog && ctx_.queryLog->keeping())
        logAnsweredQuery(*ctx_.queryLog, logged, nameKnown ? domain : std::string_view{}, source, answered);
}

const localnames::LocalNames& QueryHandler::localNames() const {
    // One reader per worker thread: a query costs one atomic load unless the names changed.
    thread_local localnames::LocalNamesReader reader;
    return reader.current(*ctx_.localNames);
}

bool QueryHandler::answerLocally(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                                 const ClientAddress& source, TimePoint at,
                                 std::shared_ptr<dns::Upstreams>& forwardTo) {
    const localnames::LocalNames& ln = localNames();
    if (ln.empty() || !dns::asksLocalNames(query)) return false;
    localnames::LocalMatch m = ln.find(names.name);
    switch (m.verdict) {
        case localnames::LocalVerdict::None:
            return false;
        case localnames::LocalVerdict::Forward:
            forwardTo = forwarders_.find(*m.forwarder);
            if (forwardTo) return false;
            // The domain is the forwarder's: it never goes to the main upstreams instead.
            {
                uint8_t reply[dns::kMaxOwnAnswer];
                dns::Bytes msg(reply, dns::writeReply(query, dns::kRcodeServFail, false, reply));
                AnsweredQuery answered{msg, at, w.protocol(), query.question.type, query.question.cls};
                recordOutcome(Outcome::Error, query.id(), names.domain(), source,
                              "No upstream servers for the forwarder of " + m.forwarder->domain, at, answered);
                w.writeMsg(msg);
                traceMsg("Relay Failure: Query = %s", msg);
            }
            return true;
        default:
            break;
    }
    uint8_t* out = localAnswerBuffer();
    size_t limit = w.protocol() == ClientProtocol::Udp ? dns::udpLimit(query) : kLocalAnswerRoom;
    dns::LocalAnswer a = dns::writeLocalAnswer(query, ln, m, out, kLocalAnswerRoom, limit);
    if (a.kind == dns::LocalAnswer::Kind::Chase) {
        chaseTarget(w, query, names, source, at, ln, a, out, limit);
        return true;
    }
    dns::Bytes msg(out, a.length);
    w.writeMsg(msg);
    AnsweredQuery answered{msg, at, w.protocol(), query.question.type, query.question.cls};
    if ((out[3] & 0xF) == dns::kRcodeServFail)
        recordOutcome(Outcome::Error, query.id(), names.domain(), source, kBrokenChain, at, answered);
    else
        recordOutcome(Outcome::Local, query.id(), names.domain(), source, "", at, answered);
    traceMsg("Local Answer: Query = %s", msg);
    return true;
}

// A local CNAME to a name that is not local: the target is resolved the usual way. A blocked
// target blocks the query; else the target's answer from the cache or from a relay completes
// the chain (a relay through the target's own forwarder when it has one).
void QueryHandler::chaseTarget(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                               const ClientAddress& source, TimePoint at, const localnames::LocalNames& ln,
                               const dns::LocalAnswer& chain, uint8_t* out, size_t limit) {
    const std::string target(chain.target);
    BlockingList targetBlockedBy = blockingList(ctx_.lists, ctx_.settings, target);
    if (ctx_.settings.FilteringEnabled && targetBlockedBy != BlockingList::None)
        return answerBlocked(w, query, names, source, at, targetBlockedBy, "CNAME " + target);

    const uint16_t type = query.question.type;
    char key[kMaxCacheKey];
    std::string_view targetKey = writeCacheKey(target, dns::kClassIN, type, key);
    if (ctx_.settings.CacheServerEnabled) {
        cacheAttempts_.Increment();
        thread_local std::string cached;
        dns::MessageView resolved;
        if (ctx_.cacheServ.lookup(targetKey, cached) &&
            dns::parseMessage(bytesOf(cached), resolved) == dns::ParseResult::Ok) {
            log::trace("Cache HIT: ", target);
            cacheHits_.Increment();
            dns::Bytes msg(out, dns::appendChasedAnswer(query, resolved, out, chain.length, kLocalAnswerRoom, limit));
            w.writeMsg(msg);
            AnsweredQuery answered{msg, at, w.protocol(), query.question.type, query.question.cls};
            recordOutcome(Outcome::Cached, query.id(), names.domain(), source, "", at, answered);
            traceMsg("Relayed Query: Query = %s", msg);
            return;
        }
        cacheMisses_.Increment();
        log::trace("Cache MISS: ", target);
    }

    std::shared_ptr<dns::Upstreams> forwardTo;
    localnames::LocalMatch targetMatch = ln.find(target);
    if (targetMatch.verdict == localnames::LocalVerdict::Forward) forwardTo = forwarders_.find(*targetMatch.forwarder);
    auto pending = std::make_shared<PendingRelay>(PendingRelay{w.keep(), targetQuery(target, type), query.id(),
                                                               std::string(names.domain()), std::string(targetKey),
                                                               source, at, type, query.question.cls});
    pending->chase = std::make_unique<Chase>(Chase{std::vector<uint8_t>(query.wire.begin(), query.wire.end()),
                                                   std::vector<uint8_t>(out, out + chain.length), target, limit});
    if (targetMatch.verdict == localnames::LocalVerdict::Forward && !forwardTo)
        return relayFailed(*pending, Error("No upstream servers for the forwarder of " + targetMatch.forwarder->domain,
                                           ErrorKind::Network), {});
    startRelay(std::move(pending), std::move(forwardTo));
}

void QueryHandler::answerBlocked(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                                 const ClientAddress& source, TimePoint at, BlockingList blockedBy,
                                 std::string_view note) {
    uint8_t answer[dns::kMaxOwnAnswer];
    dns::Bytes msg(answer, createBlockedMsg(query, answer));
    AnsweredQuery answered{msg, at, w.protocol(), query.question.type, query.question.cls};
    answered.reasonKind = ReasonKind::List;
    answered.reason = blockingListName(blockedBy);
    // The blocked and relayed records carry the query record's time: they describe one event.
    recordOutcome(Outcome::Blocked, query.id(), names.domain(), source, note, at, answered);
    traceMsg("Query Blocked: Query = %s", msg);
    w.writeMsg(msg);
}

size_t QueryHandler::createBlockedMsg(const dns::MessageView& query, uint8_t* out) {
    if (!ctx_.settings.BlockServerEnabled) return dns::writeReply(query, dns::kRcodeNXDomain, false, out);
    LocalAddress local = localIP_.get();
    if (!local.address) log::error(local.error.message());
    return dns::writeAddressAnswer(query, local.address, out);
}

bool QueryHandler::answerFromCache(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                                   const ClientAddress& source, TimePoint at) {
    cacheAttempts_.Increment();
    // The copy that gets the new ID; one per worker thread, so a hit allocates nothing.
    thread_local std::string answer;
    if (!ctx_.cacheServ.lookup(names.cacheKey(), answer)) {
        cacheMisses_.Increment();
        log::trace("Cache MISS: ", names.domain());
        return false;
    }
    dns::setId(reinterpret_cast<uint8_t*>(answer.data()), query.id());
    log::trace("Cache HIT: ", names.domain());
    cacheHits_.Increment();
    w.writeMsg(bytesOf(answer));
    recordOutcome(Outcome::Cached, query.id(), names.domain(), source, "", at,
                  AnsweredQuery{bytesOf(answer), at, w.protocol(), query.question.type, query.question.cls});
    traceMsg("Relayed Query: Query = %s", bytesOf(answer));
    return true;
}

void QueryHandler::relay(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                         const ClientAddress& source, TimePoint at, std::shared_ptr<dns::Upstreams> forwardTo) {
    auto pending = std::make_shared<PendingRelay>(PendingRelay{
        w.keep(), std::vector<uint8_t>(query.wire.begin(), query.wire.end()), query.id(),
        std::string(names.domain()), std::string(names.cacheKey()), source, at, query.question.type,
        query.question.cls});
    startRelay(std::move(pending), std::move(forwardTo));
}

// To the main upstreams, or to a forwarder's (`forwardTo`, kept until the exchange ends).
void QueryHandler::startRelay(std::shared_ptr<PendingRelay> pending, std::shared_ptr<dns::Upstreams> forwardTo) {
    if (inFlight_.fetch_add(1) >= maxInFlight_) {
        inFlight_.fetch_sub(1);
        refusals_.refused();
        return relayFailed(*pending, Error("Too many relays in flight", ErrorKind::Network), {});
    }
    std::vector<uint8_t> bytes = pending->query;
    // On the loop of the thread that received the query, so the relay stays on that core.
    net::io_context* loop = currentLoop();
    dns::Upstreams& upstreams = forwardTo ? *forwardTo : upstreams_;
    upstreams.exchange(loop ? *loop : io_, std::move(bytes), timeouts_,
                       dns::RoutedRelayDone([this, pending, forwardTo](const Error& error, std::vector<uint8_t> answer,
                                                                       const dns::RelayRoute& route) {
                            inFlight_.fetch_sub(1);
                            try {
                                if (error) relayFailed(*pending, error, route);
                                else relayAnswered(*pending, answer, route);
                            } catch (const std::exception& e) {
                                handlerFailed(pending->source, e.what());
                            } catch (...) {
                                handlerFailed(pending->source, "unknown failure while handling a query");
                            }
                        }));
}

namespace {

ClientProtocol protocolOf(const std::shared_ptr<ResponseChannel>& channel) {
    return channel ? channel->protocol() : ClientProtocol::Udp;
}

}  // namespace

void QueryHandler::relayAnswered(PendingRelay& p, const std::vector<uint8_t>& answer, const dns::RelayRoute& route) {
    if (ctx_.settings.CacheServerEnabled) {
        dns::MessageView m;
        dns::parseMessage(dns::Bytes(answer), m);
        std::chrono::seconds lifetime{0};
        if (m.rcode() == dns::kRcodeNoError && m.hasAnswer) lifetime = std::chrono::seconds(m.firstAnswer.ttl);
        if (log::enabled(Level::Trace))
            log::trace("Cached: ", p.chase ? p.chase->target : p.domain, ", ttl=", lifetimeText(lifetime));
        ctx_.cacheServ.store(p.key, {reinterpret_cast<const char*>(answer.data()), answer.size()}, lifetime);
    }
    dns::Bytes sent(answer);
    if (p.chase) {
        // The target's records complete the local chain, in this worker's answer buffer.
        dns::MessageView original, resolved;
        dns::parseMessage(dns::Bytes(p.chase->original), original);
        dns::parseMessage(dns::Bytes(answer), resolved);
        uint8_t* out = localAnswerBuffer();
        std::copy(p.chase->chain.begin(), p.chase->chain.end(), out);
        sent = dns::Bytes(out, dns::appendChasedAnswer(original, resolved, out, p.chase->chain.size(), kLocalAnswerRoom,
                                                       p.chase->limit));
    }
    p.channel->writeMsg(sent);
    AnsweredQuery answered{sent, p.arrived, protocolOf(p.channel), p.type, p.cls};
    answered.route = &route;
    recordOutcome(Outcome::Relayed, p.id, p.domain, p.source, "", Clock::now(), answered);
    if (ctx_.insight) ctx_.insight->RelayTime(std::chrono::steady_clock::now() - p.started);
    traceMsg("Relayed Query: Query = %s", sent);
}

void QueryHandler::relayFailed(PendingRelay& p, const Error& error, const dns::RelayRoute& route) {
    TimePoint now = Clock::now();
    dns::MessageView query;
    dns::parseMessage(dns::Bytes(p.chase ? p.chase->original : p.query), query);
    uint8_t reply[dns::kMaxOwnAnswer];
    dns::Bytes msg(reply, dns::writeReply(query, dns::kRcodeServFail, false, reply));
    AnsweredQuery answered{msg, p.arrived, protocolOf(p.channel), p.type, p.cls};
    answered.route = route.transport == dns::RelayRoute::Transport::None ? nullptr : &route;
    if (error.is(ErrorKind::Timeout))
        recordOutcome(Outcome::Timeout, p.id, p.domain, p.source, "Relay Server Timeout", now, answered);
    else if (error.is(ErrorKind::Network))
        recordOutcome(Outcome::Error, p.id, p.domain, p.source, error.message(), now, answered);
    else
        recordOutcome(Outcome::Error, p.id, p.domain, p.source, "Unknown Query Error", now, answered);
    p.channel->writeMsg(msg);
    traceMsg("Relay Failure: Query = %s", msg);
}

void QueryHandler::handlerFailed(const ClientAddress& source, std::string_view description) {
    try {
        // Nothing went out: the query log keeps the failure without an answer.
        TimePoint now = Clock::now();
        recordOutcome(Outcome::Error, 0, "unknown", source, description, now, AnsweredQuery{{}, now}, false);
        log::error(description);
    } catch (...) {
        // Nothing is left to report with; the query simply goes unanswered.
    }
}

std::string lifetimeText(std::chrono::seconds lifetime) {
    if (lifetime.count() == 0) return "0";
    return formatDuration(lifetime);
}

}  // namespace sv
