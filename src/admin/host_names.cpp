// Reverse look-ups for the dashboard, on one thread of their own.
#include "admin/host_names.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/crypto.h"
#include "dns/relay.h"
#include "dns/upstreams.h"
#include "dns/wire.h"
#include "localnames/local_names_store.h"

namespace sv {
namespace {

using Clock = std::chrono::steady_clock;
// The DNS record type number for PTR, used both to build the question and to pick records from
// answers and local records.
constexpr uint16_t kTypePtr = 12;

// A recursive PTR query for `name`, or empty when a label does not fit.
std::vector<uint8_t> ptrQuery(const std::string& name) {
    // The header starts zeroed. A random 16-bit id is written first, then flags 0x0100 (recursion
    // desired), then a question count of 1 at offset 4. The other counts stay 0.
    std::vector<uint8_t> q(dns::kHeaderSize, 0);
    uint16_t id = 0;
    crypto::randomBytes(&id, sizeof id);
    dns::put16(q.data(), id);
    dns::put16(q.data() + 2, 0x0100);  // RD
    dns::put16(q.data() + 4, 1);
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        // An empty label (a leading dot, or "a..b") or one over 63 bytes yields an empty query. A
        // single trailing dot is fine, since the loop ends at the name's end.
        if (dot == start || dot - start > 63) return {};
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    // The root label 0, then type PTR and class 1 (IN), each as two big-endian bytes.
    q.insert(q.end(), {0, 0, kTypePtr, 0, 1});
    return q;
}

// The first PTR record's name of a NOERROR answer, without the final dot; empty when none.
std::string ptrName(const std::vector<uint8_t>& answer) {
    dns::MessageView m;
    // A message that does not parse, or any non-zero rcode, gives an empty name.
    if (dns::parseMessage(dns::Bytes(answer), m) != dns::ParseResult::Ok || m.rcode() != 0) return {};
    dns::SectionIterator answers(m, 1);
    for (dns::RecordView r; answers.next(r);) {
        // Records of another type are skipped, as are those whose rdata name checkName rejects by
        // returning 0. The first record that passes both tests decides the result.
        if (r.type != kTypePtr || dns::checkName(m.wire, r.rdata) == 0) continue;
        char text[dns::kMaxNameText];
        // nameText writes into the stack buffer. The copy into a std::string keeps the text valid
        // after the buffer goes out of scope.
        std::string name(dns::nameText(m.wire, r.rdata, text));
        if (name.ends_with('.')) name.pop_back();
        return name;
    }
    return {};
}

}  // namespace

HostNames::LocalLookup localNamesLookup(const localnames::LocalNamesStore& store) {
    // The store is captured by reference, so it must outlive the returned function and any
    // HostNames holding it. Each call takes a fresh snapshot, so later edits to local names take
    // effect.
    return [&store](const std::string& reverse) {
        HostNames::LocalPtr out;
        std::shared_ptr<const localnames::LocalNames> names = store.snapshot();
        // With no local names, the default LocalPtr tells the caller to ask the upstream.
        if (names->empty()) return out;
        localnames::LocalMatch m = names->find(reverse);
        switch (m.verdict) {
            case localnames::LocalVerdict::None:
                break;
            case localnames::LocalVerdict::Records:
                // Records count as answered even when none is a PTR: the name then stays empty and
                // is cached as "no name" without a query.
                out.answered = true;
                for (const localnames::CompiledRecord& r : m.records) {
                    if (r.type != kTypePtr) continue;
                    out.name = r.target;
                    break;
                }
                break;
            case localnames::LocalVerdict::NoData:
            case localnames::LocalVerdict::NxDomain:
                // A local no-data or non-existent answer ends the look-up with no name, and no
                // query is sent.
                out.answered = true;
                break;
            case localnames::LocalVerdict::Forward:
                // The look-up speaks plain DNS only: a forwarder reached over TLS or HTTPS alone
                // gives no name here rather than sending the name elsewhere.
                for (std::string_view rest = m.forwarder->upstreams; !rest.empty();) {
                    size_t comma = rest.find(',');
                    std::string_view entry = rest.substr(0, comma);  // parseUpstream trims it
                    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                    dns::UpstreamTarget target;
                    // An entry is used when parseUpstream reports no error (its port defaulting to
                    // "53") and its transport is UDP; the first such entry wins.
                    if (!dns::parseUpstream(entry, "53", target) &&
                        target.transport == dns::UpstreamTarget::Transport::Udp) {
                        out.server = target.address;
                        return out;
                    }
                }
                // No entry was usable, so the look-up ends here with no name instead of falling
                // back to the upstream.
                out.answered = true;
                break;
        }
        return out;
    };
}

std::string reverseName(const std::string& address) {
    uint8_t b[16];
    char part[8];
    std::string out;
    if (inet_pton(AF_INET, address.c_str(), b) == 1) {
        for (int i = 3; i >= 0; --i) out += std::to_string(b[i]) + '.';
        return out + "in-addr.arpa";
    }
    if (inet_pton(AF_INET6, address.c_str(), b) == 1) {
        // Bytes run from last to first, the low nibble before the high one: a final byte 0x01
        // gives "1.0.". part holds the four characters plus the terminator.
        for (int i = 15; i >= 0; --i) {
            std::snprintf(part, sizeof part, "%x.%x.", b[i] & 0xF, b[i] >> 4);
            out += part;
        }
        return out + "ip6.arpa";
    }
    return {};
}

struct HostNames::Impl {
    struct Entry {
        std::optional<std::string> name;  // nothing while the look-up runs
        Clock::time_point expires;
    };

    Impl(std::function<std::string()> u, Limits l, LocalLookup lookup)
        : upstream(std::move(u)), local(std::move(lookup)), limits(l) {
        // The thread starts in the body, after every member, including the work guard, is built,
        // so io.run() does not return at once on an idle context.
        thread = std::thread([this] { io.run(); });
    }
    ~Impl() {
        // Releasing the guard and stopping the context lets run() return. The join comes before
        // any member is destroyed, so a callback cannot touch a freed mutex or map.
        work.reset();
        io.stop();
        thread.join();
    }

    std::optional<std::string> name(const std::string& address) {
        Clock::time_point now = Clock::now();
        std::lock_guard lock(mu);
        auto it = entries.find(address);
        // A pending entry (no name) is returned as nothing whatever its expiry, so a running
        // look-up is never doubled. An unexpired entry is returned as cached. An expired one falls
        // through to a fresh look-up.
        if (it != entries.end() && (!it->second.name || it->second.expires > now)) return it->second.name;
        // At the in-flight limit nothing is recorded, so a later call tries again.
        if (running >= limits.inFlight) return std::nullopt;
        std::string reverse = reverseName(address);
        std::vector<uint8_t> query = reverse.empty() ? std::vector<uint8_t>() : ptrQuery(reverse);
        // An input that is not an address, or whose reverse name cannot be encoded, gives ""
        // uncached, recomputed on each call.
        if (query.empty()) return std::string();
        makeRoom(now);
        // The local lookup runs while mu is held, so it blocks other callers for its duration.
        LocalPtr own = local ? local(reverse) : LocalPtr{};
        if (own.answered) {
            // With the default limits, a found name is kept for 3600 s and an empty one for 600 s.
            auto life = own.name.empty() ? limits.noneLife : limits.nameLife;
            entries[address] = Entry{own.name, now + life};
            return own.name;
        }
        // The placeholder marks the look-up as running, so concurrent calls for the same address
        // get nothing and start no second query.
        entries[address] = Entry{std::nullopt, now + limits.timeout * 4};
        ++running;
        // All three timeouts of the exchange get limits.timeout.
        dns::RelayTimeouts timeouts{limits.timeout, limits.timeout, limits.timeout};
        // A forwarder's server from the local lookup wins; otherwise the upstream function is
        // called now, so a changed upstream applies to the next look-up.
        dns::relayExchange(io, own.server.empty() ? upstream() : own.server, std::move(query), timeouts,
                           [this, address](const Error& error, std::vector<uint8_t> answer) {
                               // The callback runs on the look-up thread. An error or an answer
                               // without a usable PTR is cached as "" for noneLife. The running
                               // count drops under mu, freeing a slot.
                               std::string found = error ? std::string() : ptrName(answer);
                               std::lock_guard lock(mu);
                               --running;
                               auto life = found.empty() ? limits.noneLife : limits.nameLife;
                               entries[address] = Entry{std::move(found), Clock::now() + life};
                           });
        return std::nullopt;
    }

    // Under mu: drops expired entries when full, then any one if still full.
    void makeRoom(Clock::time_point now) {
        // Below capacity nothing happens. Otherwise, expired entries with a result go first, then
        // entries with a result in map order until the size falls below capacity.
        if (entries.size() < limits.capacity) return;
        std::erase_if(entries, [now](const auto& e) { return e.second.name && e.second.expires <= now; });
        for (auto it = entries.begin(); entries.size() >= limits.capacity && it != entries.end();)
            it = it->second.name ? entries.erase(it) : std::next(it);
    }

    std::function<std::string()> upstream;
    LocalLookup local;
    Limits limits;
    std::mutex mu;
    std::unordered_map<std::string, Entry> entries;  // under mu
    size_t running = 0;                              // under mu
    // The concurrency hint of 1 matches the single thread that runs this context.
    net::io_context io{1};
    // Held in an optional so that the destructor can release it before stopping the context.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;
};

// Delegates with the default Limits and an empty local lookup, so every look-up goes to the
// upstream.
HostNames::HostNames(std::function<std::string()> upstream) : HostNames(std::move(upstream), Limits{}) {}

HostNames::HostNames(std::function<std::string()> upstream, Limits limits, LocalLookup local)
    : impl_(std::make_unique<Impl>(std::move(upstream), limits, std::move(local))) {}

// Defined here, where Impl is complete, as unique_ptr needs to destroy it.
HostNames::~HostNames() = default;

std::optional<std::string> HostNames::Name(const std::string& address) { return impl_->name(address); }

}  // namespace sv
