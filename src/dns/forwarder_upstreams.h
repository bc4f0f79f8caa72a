// The upstream sets of the conditional forwarders: one Upstreams per forwarder domain, with the
// same failover and back-off as the main list, built off the query path whenever the local names
// change and published whole.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/upstreams.h"
#include "localnames/records.h"
#include "net/net.h"

namespace sv::dns {

// What the local names page shows of one forwarder's upstreams.
struct ForwarderStatus {
    std::string domain;
    std::vector<UpstreamStatus> upstreams;
};

class ForwarderUpstreams {
public:
    explicit ForwarderUpstreams(net::io_context& io);
    ~ForwarderUpstreams();
    ForwarderUpstreams(const ForwarderUpstreams&) = delete;
    ForwarderUpstreams& operator=(const ForwarderUpstreams&) = delete;

    // Builds the sets of `forwarders` and publishes them. A forwarder whose domain and upstream
    // list did not change keeps its set, with its figures and back-offs. The sets of the table
    // before stay reachable until the next update, for a query that still reads the local names
    // from before this change; relays in flight keep theirs until they end.
    void update(const std::vector<localnames::Forwarder>& forwarders, const UpstreamOptions& options);

    // The set of `forwarder` as a local names snapshot has it; null when none is built for it
    // (the local names changed twice while one query was being handled), or after stop.
    std::shared_ptr<Upstreams> find(const localnames::Forwarder& forwarder) const;

    std::vector<ForwarderStatus> status() const;

    // Ends every set's encrypted connections; called while the event loops still run. Later
    // updates build nothing and find finds nothing.
    void stop();

private:
    struct Entry {
        std::string domain, upstreams;
        std::shared_ptr<Upstreams> set;
    };
    struct Table {
        std::vector<Entry> current, previous;
    };

    net::io_context& io_;
    std::atomic<std::shared_ptr<const Table>> table_;
    std::mutex mu_;  // update and stop, one at a time
    bool stopped_ = false;
    std::vector<std::weak_ptr<Upstreams>> retired_;  // dropped sets that relays may still use
};

}  // namespace sv::dns
