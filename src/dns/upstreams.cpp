// The upstream set: parsing `RelayNameServer`, choosing an upstream, failing over.
#include "dns/upstreams.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "core/log.h"
#include "dns/upstream_transports.h"

namespace sv::dns {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Steady-clock nanoseconds, the unit of downUntilNs.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Only spaces and tabs are trimmed; an all-blank string gives an empty view.
std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address, completed with `defaultPort`.
std::string withPort(std::string_view hostPort, std::string_view defaultPort) {
    std::string s(hostPort);
    // e.g. with default port 53, "[::1]" becomes "[::1]:53" and "[::1]:5353" is kept as it is.
    if (!s.empty() && s[0] == '[') return s.find("]:") == std::string::npos ? s + ":" + std::string(defaultPort) : s;
    size_t colons = std::count(s.begin(), s.end(), ':');
    if (colons == 1) return s;
    if (colons > 1) return "[" + s + "]:" + std::string(defaultPort);
    return s + ":" + std::string(defaultPort);
}

Error entryError(std::string_view entry, const std::string& why) {
    return Error("upstream " + std::string(entry) + ": " + why, ErrorKind::Network);
}

// The plain transport: today's relay client, one fresh exchange per query.
class UdpTransport final : public UpstreamTransport {
public:
    explicit UdpTransport(std::string address) : address_(std::move(address)) {}
    void exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts,
                  RelayDone done) override {
        relayExchange(io, address_, std::move(query), timeouts, std::move(done));
    }
    // The route is not used here; relayExchange is given the routed callback.
    void exchangeRouted(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts, RelayRoute,
                        RoutedRelayDone done) override {
        relayExchange(io, address_, std::move(query), timeouts, std::move(done));
    }

private:
    std::string address_;
};

// An entry that cannot be used: every query fails with the reason, as a bad address always did.
class BrokenTransport final : public UpstreamTransport {
public:
    explicit BrokenTransport(Error why) : why_(std::move(why)) {}
    void exchange(net::io_context& io, std::vector<uint8_t>, const RelayTimeouts&, RelayDone done) override {
        // Posted, so done never runs inside the exchange call itself.
        net::post(io, [done = std::move(done), why = why_] { done(why, {}); });
    }

private:
    Error why_;
};

}  // namespace

bool isSinglePlainUpstream(std::string_view relayNameServer) {
    return relayNameServer.find(',') == std::string_view::npos && relayNameServer.find("://") == std::string_view::npos;
}

Error parseUpstream(std::string_view entry, std::string_view defaultPort, UpstreamTarget& out) {
    // out is reset first, and text keeps the trimmed entry so errors and logs can name it.
    out = {};
    entry = trim(entry);
    out.text = std::string(entry);
    if (entry.empty()) return entryError(entry, "empty entry");
    auto hostAndPort = [&](std::string_view hostPort, std::string_view port) -> Error {
        out.address = withPort(hostPort, port);
        if (Error e = splitHostPort(out.address, out.host, out.port)) return entryError(entry, e.message());
        if (out.host.empty()) return entryError(entry, "missing host");
        return {};
    };
    if (entry.starts_with("tls://")) {
        out.transport = UpstreamTarget::Transport::Tls;
        std::string_view rest = entry.substr(6);
        size_t hash = rest.find('#');
        std::string_view name = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash + 1);
        if (hash != std::string_view::npos) rest = rest.substr(0, hash);
        if (Error e = hostAndPort(rest, "853")) return e;
        // Without a name after '#', the host is the TLS name.
        out.tlsName = name.empty() ? out.host : std::string(name);
        return {};
    }
    if (entry.starts_with("https://")) {
        out.transport = UpstreamTarget::Transport::Https;
        std::string_view rest = entry.substr(8);
        size_t slash = rest.find('/');
        // The authority ends at the first slash or at the end; its default port is 443.
        std::string_view authority = rest.substr(0, slash);
        if (Error e = hostAndPort(authority, "443")) return e;
        out.tlsName = out.host;
        out.url = std::string(entry);
        if (slash == std::string_view::npos) out.url += "/dns-query";
        return {};
    }
    // Any other scheme is refused; an entry with no scheme is a plain upstream on the default
    // port.
    if (entry.find("://") != std::string_view::npos) return entryError(entry, "unknown scheme (tls:// or https://)");
    return hostAndPort(entry, defaultPort);
}

// One upstream of a set, with its health. The figures are atomics: every worker thread reads
// and updates them without a lock.
struct Upstream {
    UpstreamTarget target;
    std::unique_ptr<UpstreamTransport> transport;
    bool broken = false;
    // srttUs is -1 until the first answer.
    std::atomic<int64_t> srttUs{-1}, queries{0}, failures{0};
    // backoffMs of 0 means healthy; downUntilNs is when the next probe may be sent.
    std::atomic<int64_t> downUntilNs{0}, backoffMs{0};

    // The smoothed time gives each new sample an eighth of the weight; e.g. 20000 µs then a 28000
    // µs sample gives 20000 + 8000 / 8 = 21000. Any answer ends a back-off.
    void answered(SteadyClock::duration took) {
        int64_t sample = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
        int64_t old = srttUs.load();
        srttUs.store(old < 0 ? sample : old + (sample - old) / 8);
        if (backoffMs.exchange(0) != 0) {
            downUntilNs.store(0);
            log::info("Upstream ", target.text, " is up again");
        }
    }

    // The back-off starts at options.backoff and doubles on each failure up to maxBackoff; e.g.
    // 1000 ms and a 30000 ms cap give 1000, 2000, 4000, 8000, 16000, 30000. Only the first failure
    // of a run is logged.
    void failed(const Error& error, const UpstreamOptions& options) {
        failures.fetch_add(1);
        int64_t before = backoffMs.load();
        int64_t next = std::min<int64_t>(before == 0 ? options.backoff.count() : before * 2, options.maxBackoff.count());
        backoffMs.store(next);
        downUntilNs.store(nowNs() + next * 1000000);
        if (before == 0) log::warn("Upstream ", target.text, " is down for ", next, " ms: ", error.message());
    }
};

// Published as a const shared_ptr; after buildSet, only the atomic figures in its entries change.
struct Upstreams::Set {
    std::vector<std::unique_ptr<Upstream>> list;
    UpstreamOptions options;
    std::string singleAddress;  // set for one plain upstream

    // The order to try them in: upstreams due for a probe (one query each per back-off), then
    // the healthy ones fastest first, then the others soonest back first.
    std::vector<Upstream*> order() const {
        std::vector<Upstream*> probe, healthy, down;
        int64_t now = nowNs();
        for (auto& u : list) {
            int64_t until = u->downUntilNs.load();
            // A broken entry is never probed or counted healthy.
            if (u->broken) down.push_back(u.get());
            else if (u->backoffMs.load() == 0) healthy.push_back(u.get());
            else if (now >= until && u->downUntilNs.compare_exchange_strong(until, now + u->backoffMs.load() * 1000000))
                probe.push_back(u.get());
            else down.push_back(u.get());
        }
        std::stable_sort(healthy.begin(), healthy.end(),
                         [](Upstream* a, Upstream* b) { return std::max<int64_t>(a->srttUs, 0) < std::max<int64_t>(b->srttUs, 0); });
        std::stable_sort(down.begin(), down.end(), [](Upstream* a, Upstream* b) {
            // Broken entries go last; the others are ordered by the soonest end of their back-off.
            if (a->broken != b->broken) return b->broken;
            return a->downUntilNs.load() < b->downUntilNs.load();
        });
        probe.insert(probe.end(), healthy.begin(), healthy.end());
        probe.insert(probe.end(), down.begin(), down.end());
        return probe;
    }
};

namespace {

RelayRoute::Transport routeTransport(UpstreamTarget::Transport t) {
    switch (t) {
        case UpstreamTarget::Transport::Tls: return RelayRoute::Transport::Tls;
        case UpstreamTarget::Transport::Https: return RelayRoute::Transport::Https;
        case UpstreamTarget::Transport::Udp: break;
    }
    return RelayRoute::Transport::Udp;
}

// One relayed query across the set: each upstream in turn until one answers or the client's
// time-out (the receive time-out) is spent.
class Attempt : public std::enable_shared_from_this<Attempt> {
public:
    // The order is fixed when the attempt starts, and the deadline is the client's receive
    // time-out from now.
    Attempt(std::shared_ptr<const Upstreams::Set> set, net::io_context& io, std::vector<uint8_t> query,
            const RelayTimeouts& timeouts, RoutedRelayDone done)
        : set_(std::move(set)),
          io_(io),
          query_(std::move(query)),
          timeouts_(timeouts),
          done_(std::move(done)),
          order_(set_->order()),
          deadline_(SteadyClock::now() + timeouts.receive) {}

    void next() {
        auto now = SteadyClock::now();
        // The first upstream is always tried, even past the deadline; at the end the client gets
        // the last error and the route of the upstream that gave it.
        if (tried_ == order_.size() || (tried_ > 0 && now >= deadline_)) {
            RoutedRelayDone done = std::move(done_);
            return done(last_, {}, lastRoute_);
        }
        Upstream* u = order_[tried_++];
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
        // Leave half the time to the next upstream, unless this is the last one.
        auto budget = tried_ < order_.size() ? remaining / 2 : remaining;
        // Each of the configured time-outs is cut down to the budget.
        RelayTimeouts t{std::min(timeouts_.connect, budget), std::min(timeouts_.send, budget),
                        std::min(timeouts_.receive, budget)};
        u->queries.fetch_add(1);
        auto started = SteadyClock::now();
        RelayRoute route{routeTransport(u->target.transport), u->target.text};
        u->transport->exchangeRouted(
            io_, query_, t, route,
            [self = shared_from_this(), u, started](const Error& error, std::vector<uint8_t> answer,
                                                    const RelayRoute& route) {
                if (!error) {
                    u->answered(SteadyClock::now() - started);
                    // done_ is moved out so it is called only once.
                    RoutedRelayDone done = std::move(self->done_);
                    return done({}, std::move(answer), route);
                }
                // The failure is recorded for this upstream, then the next one is tried with the
                // time left.
                u->failed(error, self->set_->options);
                log::debug("Upstream ", u->target.text, " failed: ", error.message());
                self->last_ = error;
                // The set outlives the attempt, so its entry's text can stand for a route that
                // a finished exchange described.
                self->lastRoute_ = {route.transport, u->target.text};
                self->next();
            });
    }

private:
    // Holding the set keeps every Upstream that order_ points to alive.
    std::shared_ptr<const Upstreams::Set> set_;
    net::io_context& io_;
    std::vector<uint8_t> query_;
    RelayTimeouts timeouts_;
    RoutedRelayDone done_;
    std::vector<Upstream*> order_;
    SteadyClock::time_point deadline_;
    size_t tried_ = 0;
    Error last_;
    RelayRoute lastRoute_;
};

// The set of a `RelayNameServer` value: one plain upstream as it always was, or a list whose
// entries are parsed and given their transports (a bad entry stays in the list, refusing every
// query with its reason).
std::shared_ptr<const Upstreams::Set> buildSet(net::io_context& io, const std::string& relayNameServer,
                                               const std::string& defaultPort, const UpstreamOptions& options,
                                               bool alwaysList) {
    auto set = std::make_shared<Upstreams::Set>();
    set->options = options;
    // A single plain upstream keeps the old path: queries go straight to relayExchange, with no
    // health figures or failover.
    if (!alwaysList && isSinglePlainUpstream(relayNameServer)) {
        set->singleAddress = relayNameServer + ":" + defaultPort;
        return set;
    }
    std::string_view rest = relayNameServer;
    while (true) {
        // Entries are split on commas; blank ones are skipped, so "a,,b" gives two upstreams.
        size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        if (!trim(entry).empty()) {
            auto u = std::make_unique<Upstream>();
            Error error = parseUpstream(entry, defaultPort, u->target);
            if (!error) {
                switch (u->target.transport) {
                    case UpstreamTarget::Transport::Udp:
                        u->transport = std::make_unique<UdpTransport>(u->target.address);
                        break;
                    case UpstreamTarget::Transport::Tls:
                        u->transport = makeTlsTransport(io, u->target, options, error);
                        break;
                    case UpstreamTarget::Transport::Https:
                        u->transport = makeHttpsTransport(u->target, options, error);
                        break;
                }
            }
            // An entry that fails to parse or whose transport cannot be made stays in the list as
            // broken, failing every query with its reason.
            if (error) {
                log::error(error.message());
                u->broken = true;
                u->transport = std::make_unique<BrokenTransport>(error);
            }
            set->list.push_back(std::move(u));
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    // e.g. a value of only commas and blanks leaves no entries, so one broken entry is added and
    // queries fail with "no upstream".
    if (set->list.empty()) {
        Error none("upstream list " + relayNameServer + ": no upstream", ErrorKind::Network);
        log::error(none.message());
        auto u = std::make_unique<Upstream>();
        u->target.text = relayNameServer;
        u->broken = true;
        u->transport = std::make_unique<BrokenTransport>(none);
        set->list.push_back(std::move(u));
    }
    return set;
}

}  // namespace

Upstreams::Upstreams(net::io_context& io) : io_(io) {}
Upstreams::~Upstreams() = default;

void Upstreams::configure(const std::string& relayNameServer, const std::string& defaultPort,
                          const UpstreamOptions& options) {
    // The single-plain shortcut may apply here; configureList below always builds a list.
    configureSet(relayNameServer, defaultPort, options, false);
}

void Upstreams::configureList(const std::string& entries, const std::string& defaultPort,
                              const UpstreamOptions& options) {
    configureSet(entries, defaultPort, options, true);
}

// The inputs are kept under the lock so setOptions can rebuild the set from the same text.
void Upstreams::configureSet(const std::string& text, const std::string& defaultPort, const UpstreamOptions& options,
                             bool alwaysList) {
    std::lock_guard lock(mu_);
    relay_ = text;
    port_ = defaultPort;
    options_ = options;
    alwaysList_ = alwaysList;
    publish(buildSet(io_, relay_, port_, options_, alwaysList_));
}

// Builds a whole new set, so health figures start again and TLS transports are made anew.
void Upstreams::setOptions(const UpstreamOptions& options) {
    std::lock_guard lock(mu_);
    options_ = options;
    publish(buildSet(io_, relay_, port_, options_, alwaysList_));
}

void Upstreams::publish(std::shared_ptr<const Set> set) {
    // Attempts already running keep the old set through their own shared pointers.
    std::shared_ptr<const Set> old = set_.exchange(std::move(set));
    if (!old) return;
    // retired_ keeps weak links to old sets so stop can reach those still in use; links to sets
    // already gone are dropped here.
    std::erase_if(retired_, [](const std::weak_ptr<const Set>& w) { return w.expired(); });
    retired_.push_back(old);
}

void Upstreams::exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts,
                         RelayDone done) {
    exchange(io, std::move(query), timeouts,
             RoutedRelayDone([done = std::move(done)](const Error& error, std::vector<uint8_t> answer,
                                                      const RelayRoute&) { done(error, std::move(answer)); }));
}

void Upstreams::exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts,
                         RoutedRelayDone done) {
    // A null set means stop ran; the query fails on the caller's loop.
    std::shared_ptr<const Set> set = set_.load();
    if (!set) {
        net::post(io, [done = std::move(done)] { done(Error("relay stopped", ErrorKind::Network), {}, {}); });
        return;
    }
    if (!set->singleAddress.empty())
        return relayExchange(io, set->singleAddress, std::move(query), timeouts, std::move(done));
    // The attempt keeps itself alive through the callbacks of its exchanges.
    std::make_shared<Attempt>(std::move(set), io, std::move(query), timeouts, std::move(done))->next();
}

void Upstreams::stop() {
    std::lock_guard lock(mu_);
    // The current set and every old set still alive have their transports stopped; a TLS transport
    // posts its shutdown to its strand.
    std::vector<std::shared_ptr<const Set>> sets{set_.exchange(nullptr)};
    for (auto& w : retired_) sets.push_back(w.lock());
    for (auto& set : sets) {
        if (!set) continue;
        for (auto& u : set->list) u->transport->stop();
    }
    // Whatever queries still hold goes with the loops' handlers; nothing may outlive the loops.
    retired_.clear();
}

std::vector<UpstreamStatus> Upstreams::status() const {
    std::shared_ptr<const Set> set = set_.load();
    std::vector<UpstreamStatus> out;
    if (!set) return out;
    for (auto& u : set->list) {
        int64_t srtt = u->srttUs.load();
        // Healthy means not broken and not in back-off; the smoothed time is in milliseconds, -1
        // before any answer.
        out.push_back({u->target.text, !u->broken && u->backoffMs.load() == 0, srtt < 0 ? -1.0 : srtt / 1000.0,
                       u->queries.load(), u->failures.load(), u->transport->connections()});
    }
    return out;
}

}  // namespace sv::dns
