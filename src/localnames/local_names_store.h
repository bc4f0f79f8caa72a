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
    // Adds the pairs of a hosts text as records; a text with any bad line adds nothing and the
    // error names the first bad lines. Records already defined are counted, not added twice.
    Result<ImportSummary> importHosts(std::string_view text);

    // Re-reads the hosts files when one was added, removed or changed since the last reading;
    // true when it did.
    bool refreshHostsFiles();
    // Calls refreshHostsFiles every `interval` on a thread of its own until stopWatching.
    void startWatching(std::chrono::milliseconds interval);
    void stopWatching();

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
    std::vector<HostsFileInfo> hostsFiles_;
    std::string hostsSignature_;  // names, sizes and times of the files last read
    std::string problem_;

    mutable std::mutex snapshotMu_;
    std::shared_ptr<const LocalNames> snapshot_;
    std::atomic<uint64_t> generation_{0};

    std::mutex watchMu_;
    std::condition_variable watchWake_;
    bool watchStop_ = false;
    std::thread watcher_;
};

// The snapshot as one DNS worker sees it: taken from the store again only when the store's
// generation has moved, so a query costs one atomic load and no shared write.
class LocalNamesReader {
public:
    explicit LocalNamesReader(const LocalNamesStore& store) : store_(store) {}
    const LocalNames& current() {
        uint64_t now = store_.generation();
        if (!snapshot_ || now != seen_) {
            seen_ = now;
            snapshot_ = store_.snapshot();
        }
        return *snapshot_;
    }

private:
    const LocalNamesStore& store_;
    uint64_t seen_ = 0;
    std::shared_ptr<const LocalNames> snapshot_;
};

}  // namespace sv::localnames
