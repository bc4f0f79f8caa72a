// The conditional forwarders' upstream sets.
#include "dns/forwarder_upstreams.h"

#include <algorithm>

namespace sv::dns {
namespace {

// Forwarder entries default to port 53, whatever RelayNameServerPort says for the main list.
constexpr const char* kForwarderPort = "53";

}  // namespace

ForwarderUpstreams::ForwarderUpstreams(net::io_context& io) : io_(io) {}
ForwarderUpstreams::~ForwarderUpstreams() = default;

// mu_ makes update and stop run one at a time. find and status take no lock; they only load the
// published table.
void ForwarderUpstreams::update(const std::vector<localnames::Forwarder>& forwarders, const UpstreamOptions& options) {
    std::lock_guard lock(mu_);
    // After stop, nothing is built, so no new set can escape being stopped.
    if (stopped_) return;
    std::shared_ptr<const Table> old = table_.load();
    auto next = std::make_shared<Table>();
    for (const localnames::Forwarder& f : forwarders) {
        std::shared_ptr<Upstreams> set;
        if (old) {
            // A set is reused only from the old current list and only when both the domain and the
            // upstream text match. Sets in the old previous list are never revived.
            for (const Entry& e : old->current)
                if (e.domain == f.domain && e.upstreams == f.upstreams) set = e.set;
        }
        if (!set) {
            set = std::make_shared<Upstreams>(io_);
            set->configureList(f.upstreams, kForwarderPort, options);
        }
        next->current.push_back({f.domain, f.upstreams, std::move(set)});
    }
    // Old current sets that were not kept move to previous, so a query holding an older snapshot
    // can still find them. Old previous sets leave the table and are tracked only weakly in
    // retired_, so that stop can still reach those a relay keeps alive.
    if (old) {
        for (const Entry& e : old->current) {
            bool kept = std::any_of(next->current.begin(), next->current.end(),
                                    [&](const Entry& n) { return n.set == e.set; });
            if (!kept) next->previous.push_back(e);
        }
        for (const Entry& e : old->previous) retired_.push_back(e.set);
    }
    // Forgets retired sets that nothing holds any more.
    std::erase_if(retired_, [](const std::weak_ptr<Upstreams>& w) { return w.expired(); });
    // The new table is published as a whole, so readers see either the old table or the new one,
    // never a mix of both.
    table_.store(std::move(next));
}

std::shared_ptr<Upstreams> ForwarderUpstreams::find(const localnames::Forwarder& forwarder) const {
    std::shared_ptr<const Table> table = table_.load();
    if (!table) return nullptr;
    // The current list is searched first, then the previous one.
    for (const std::vector<Entry>* list : {&table->current, &table->previous})
        for (const Entry& e : *list)
            if (e.domain == forwarder.domain && e.upstreams == forwarder.upstreams) return e.set;
    return nullptr;
}

std::vector<ForwarderStatus> ForwarderUpstreams::status() const {
    std::vector<ForwarderStatus> out;
    std::shared_ptr<const Table> table = table_.load();
    if (!table) return out;
    // Only the current sets are reported; previous ones are left out.
    for (const Entry& e : table->current) out.push_back({e.domain, e.set->status()});
    return out;
}

void ForwarderUpstreams::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Swapping in null makes every later find return null.
    std::shared_ptr<const Table> table = table_.exchange(nullptr);
    if (table) {
        for (const std::vector<Entry>* list : {&table->current, &table->previous})
            for (const Entry& e : *list) e.set->stop();
    }
    for (const std::weak_ptr<Upstreams>& w : retired_)
        if (std::shared_ptr<Upstreams> set = w.lock()) set->stop();
    retired_.clear();
}

}  // namespace sv::dns
