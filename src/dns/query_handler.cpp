// The query handler. One query, in order: count and record it, decide whether it is blocked,
// answer blocked, answer from the cache, or relay it upstream and answer (or fail) when the
// exchange ends.
#include "dns/query_handler.h"

#include <algorithm>

#include "activity/history.h"
#include "activity/insight.h"
#include "activity/stats.h"
#include "config/config.h"
#include "core/log.h"
#include "dns/answer_cache.h"
#include "dns/format_msg.h"
#include "dns/mnemonics.h"
#include "dns/query_log_entry.h"
#include "dns/reply.h"
#include "lists/lists.h"
#include "net/event_loops.h"
#include "querylog/query_log.h"
#include "state/settings.h"

namespace sv {
namespace {

void traceMsg(std::string_view format, dns::Bytes message) {
    if (log::enabled(Level::Trace)) log::tracef(format, dns::formatMsg(message));
}

dns::Bytes bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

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
            // qname (one trailing dot removed) SP qclass SP qtype
            std::string_view qname = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
            // A type without a mnemonic is keyed by its number (TYPE65), so two such types never
            // share an entry.
            std::string_view cls = dns::className(query.question.cls);
            std::string_view type = dns::typeText(query.question.type, typeBuf);
            char* p = std::copy(qname.begin(), qname.end(), key);
            *p++ = ' ';
            p = std::copy(cls.begin(), cls.end(), p);
            *p++ = ' ';
            p = std::copy(type.begin(), type.end(), p);
            keyView = {key, static_cast<size_t>(p - key)};
        }
        return keyView;
    }

    const dns::MessageView& query;
    char text[dns::kMaxNameText];
    std::string_view name, domainView;
    mutable char key[dns::kMaxNameText + 32];
    mutable char typeBuf[16];
    mutable std::string_view keyView;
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
};

QueryHandler::QueryHandler(const DnsContext& ctx, net::io_context& io)
    : ctx_(ctx),
      io_(io),
      maxInFlight_(ctx.config.maxRelaysInFlight()),
      refusals_(io, maxInFlight_),
      upstreams_(io),
      queries_(ctx.stats, "Queries"),
      blockedQueries_(ctx.stats, "BlockedQueries"),
      relayedQueries_(ctx.stats, "RelayedQueries"),
      relayedQueryTimeouts_(ctx.stats, "RelayedQueryTimeouts"),
      queryErrors_(ctx.stats, "QueryErrors"),
      cacheAttempts_(ctx.stats, "cache.server.attempts"),
      cacheHits_(ctx.stats, "cache.server.hits"),
      cacheMisses_(ctx.stats, "cache.server.misses") {
    reloadUpstreams();
}

void QueryHandler::reloadUpstreams() {
    dns::UpstreamOptions options;
    options.trustFile = ctx_.config.relayTrustFile();
    upstreams_.configure(ctx_.config.relayNameServer(), ctx_.config.relayNameServerPort(), options);
}

void QueryHandler::dnsHandler(ResponseChannel& w, const dns::MessageView& query) {
    ClientAddress source;
    try {
        source = w.remote();
        Names names(query);
        TimePoint now = Clock::now();
        recordQuery(query.id(), names.domain(), source, now);
        traceMsg("Query = %s", query.wire);

        BlockingList blockedBy = blockingList(ctx_.lists, ctx_.settings, names.domain());
        if (blockedBy != BlockingList::None && ctx_.settings.FilteringEnabled)
            return answerBlocked(w, query, names, source, now, blockedBy);
        if (ctx_.settings.CacheServerEnabled && answerFromCache(w, query, names, source, now)) return;
        relay(w, query, names, source, now);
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

void QueryHandler::answerBlocked(ResponseChannel& w, const dns::MessageView& query, const Names& names,
                                 const ClientAddress& source, TimePoint at, BlockingList blockedBy) {
    uint8_t answer[dns::kMaxOwnAnswer];
    dns::Bytes msg(answer, createBlockedMsg(query, answer));
    AnsweredQuery answered{msg, at, w.protocol(), query.question.type, query.question.cls};
    answered.reasonKind = ReasonKind::List;
    answered.reason = blockingListName(blockedBy);
    // The blocked and relayed records carry the query record's time: they describe one event.
    recordOutcome(Outcome::Blocked, query.id(), names.domain(), source, "", at, answered);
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
                         const ClientAddress& source, TimePoint at) {
    auto pending = std::make_shared<PendingRelay>(PendingRelay{
        w.keep(), std::vector<uint8_t>(query.wire.begin(), query.wire.end()), query.id(),
        std::string(names.domain()), std::string(names.cacheKey()), source, at, query.question.type,
        query.question.cls});
    if (inFlight_.fetch_add(1) >= maxInFlight_) {
        inFlight_.fetch_sub(1);
        refusals_.refused();
        return relayFailed(*pending, Error("Too many relays in flight", ErrorKind::Network), {});
    }
    std::vector<uint8_t> bytes = pending->query;
    // On the loop of the thread that received the query, so the relay stays on that core.
    net::io_context* loop = currentLoop();
    upstreams_.exchange(loop ? *loop : io_, std::move(bytes), timeouts_,
                        dns::RoutedRelayDone([this, pending](const Error& error, std::vector<uint8_t> answer,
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
        if (log::enabled(Level::Trace)) log::trace("Cached: ", p.domain, ", ttl=", lifetimeText(lifetime));
        ctx_.cacheServ.store(p.key, {reinterpret_cast<const char*>(answer.data()), answer.size()}, lifetime);
    }
    p.channel->writeMsg(dns::Bytes(answer));
    AnsweredQuery answered{dns::Bytes(answer), p.arrived, protocolOf(p.channel), p.type, p.cls};
    answered.route = &route;
    recordOutcome(Outcome::Relayed, p.id, p.domain, p.source, "", Clock::now(), answered);
    if (ctx_.insight) ctx_.insight->RelayTime(std::chrono::steady_clock::now() - p.started);
    traceMsg("Relayed Query: Query = %s", dns::Bytes(answer));
}

void QueryHandler::relayFailed(PendingRelay& p, const Error& error, const dns::RelayRoute& route) {
    TimePoint now = Clock::now();
    dns::MessageView query;
    dns::parseMessage(dns::Bytes(p.query), query);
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
