// LocalNamesStore: the shared object that keeps the local names, saves them to their file,
// reads the hosts files of data/hosts, and publishes the compiled snapshot that queries read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "localnames/local_names.h"
#include "localnames/records.h"

namespace sv::localnames {

// What the page shows of one file in data/hosts.
struct HostsFileInfo {
    std::string name;
    size_t records = 0;
    size_t badPairs = 0;
    std::vector<std::string> problems;
};

struct ImportSummary {
    size_t added = 0;
    size_t alreadyDefined = 0;
};

// A named client with one fixed address, published as "<name>.<local domain>".
struct ClientName {
    std::string name;     // the client's name as the clients page keeps it
    std::string address;  // an IPv4 or IPv6 address
};

// Called with every compiled snapshot before queries can read it.
using SnapshotListener = std::function<void(const LocalNames&)>;

class LocalNamesStore {
public:
    // `check` judges forwarders' upstream entries (checkUpstreamEntry when empty).
    explicit LocalNamesStore(UpstreamCheck check = {});
    ~LocalNamesStore();
    LocalNamesStore(const LocalNamesStore&) = delete;
    LocalNamesStore& operator=(const LocalNamesStore&) = delete;

    // Reads the file at `path` (none: nothing defined) and the hosts files in `hostsDir`, and
    // publishes the result. A file that cannot be read whole is kept aside with keepDamagedFile,
    // what could be read of it is saved in its place, and problem() says so.
    void initialize(std::string path, std::string hostsDir);

    LocalNamesData data() const;
    std::vector<LocalRecord> hostsRecords() const;
    std::vector<HostsFileInfo> hostsFiles() const;
    std::string hostsDir() const;
    // The report of a damaged file for the page; empty when the file was read whole.
    std::string problem() const;

    // Applies `edit` to a copy of the data, checks the whole result, saves it atomically and
    // publishes it; on any error nothing changes. Refusals read "Error:  ..." for the page.
    Error change(const std::function<Error(LocalNamesData&)>& edit);
    Error addRecord(const LocalRecord& record);
    // Replaces `old` (matched by name, type and data) with `record`.
    Error replaceRecord(const LocalRecord& old, const LocalRecord& record);
    Error removeRecord(const LocalRecord& record);
    Error addZone(const std::string& zone);
    Error removeZone(const std::string& zone);
    // A forwarder from the page's form, its upstream entries judged by the store's check.
    const UpstreamCheck& upstreamCheck() const { return check_; }
    Result<Forwarder> makeForwarder(std::string_view domain, std::string_view upstreams) const {
        return localnames::makeForwarder(domain, upstreams, check_);
    }
    Error addForwarder(const Forwarder& forwarder);
    Error replaceForwarder(const std::string& oldDomain, const Forwarder& forwarder);
    Error removeForwarder(const std::string& domain);
    Error setSwitches(bool publishPtr, bool answerPrivateReverse);
    // "Answer private reverse lookups locally" alone, as the settings page switches it.
    Error setAnswerPrivateReverse(bool on);
    // Adds the pairs of a hosts text as records; a text with any bad line adds nothing and the
    // error names the first bad lines. Records already defined are counted, not added twice.
    Result<ImportSummary> importHosts(std::string_view text);

    // Re-reads the hosts files when one was added, removed or changed since the last reading;
    // true when it did.
    bool refreshHostsFiles();
    // Calls refreshHostsFiles every `interval` on a thread of its own until stopWatching.
    void startWatching(std::chrono::milliseconds interval);
    void stopWatching();

    // The hook of the clients feature: each named client with one fixed address answers as
    // "<name>.<localDomain>" (A or AAAA, with its PTR, as a hosts file's pair does), replacing the
    // clients published before; an empty list (the switch off) publishes none. Like hosts
    // records they are not saved in the file, and a name the page defines as a CNAME keeps its
    // CNAME. A client whose name is not a DNS label, or whose address is not an address, is left
    // out and logged. Returns how many clients were published.
    size_t setPublishedClients(std::string_view localDomain, const std::vector<ClientName>& clients);
    std::vector<LocalRecord> clientRecords() const;

    // Calls `listener` with the current snapshot at once, and with each new one before it is
    // published (the DNS service builds the conditional forwarders' upstream sets there, so a
    // query never meets a forwarder without its set). Until removeListener; the call runs
    // under the store's lock and must not call back into the store.
    uint64_t addListener(SnapshotListener listener);
    void removeListener(uint64_t id);

    // The snapshot that queries read, and a number that moves whenever it is replaced.
    std::shared_ptr<const LocalNames> snapshot() const;
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    struct HostsState;

    Error publishLocked(const LocalNamesData& data);
    void readHostsFiles(std::vector<LocalRecord>& records, std::vector<HostsFileInfo>& files) const;

    UpstreamCheck check_;
    mutable std::mutex mu_;
    std::string path_, hostsDir_;
    LocalNamesData data_;
    std::vector<LocalRecord> hostsRecords_;
    std::vector<LocalRecord> clientRecords_;
    std::vector<HostsFileInfo> hostsFiles_;
    std::string hostsSignature_;  // names, sizes and times of the files last read
    std::string problem_;

    std::vector<std::pair<uint64_t, SnapshotListener>> listeners_;  // under mu_
    uint64_t nextListener_ = 1;

    mutable std::mutex snapshotMu_;
    std::shared_ptr<const LocalNames> snapshot_;
    // Unique across every store of the process, so a reader can tell any two snapshots apart.
    std::atomic<uint64_t> generation_;

    std::mutex watchMu_;
    std::condition_variable watchWake_;
    bool watchStop_ = false;
    std::thread watcher_;
};

// The snapshot as one DNS worker sees it (one reader per thread): taken from the store again
// only when the store's generation has moved, so a query costs one atomic load and no shared
// write. Generations are unique across stores, so one reader may serve several stores in turn.
class LocalNamesReader {
public:
    const LocalNames& current(const LocalNamesStore& store) {
        uint64_t now = store.generation();
        if (!snapshot_ || now != seen_) {
            seen_ = now;
            snapshot_ = store.snapshot();
        }
        return *snapshot_;
    }

private:
    uint64_t seen_ = 0;
    std::shared_ptr<const LocalNames> snapshot_;
};

}  // namespace sv::localnames
