// The local names store: file, hosts files, checked changes and the published snapshot.
#include "localnames/local_names_store.h"

#include <sys/stat.h>

#include "core/file.h"
#include "core/log.h"
#include "core/text.h"
#include "localnames/hosts_file.h"
#include "localnames/local_names_file.h"

namespace sv::localnames {
namespace {

// Page texts start with "Error:  ", which is 8 characters. The substr(8) calls below and
// withoutPrefix strip exactly that.
Error refuse(std::string_view text) { return Error("Error:  " + std::string(text)); }

// Skips empty names, names starting with '.', names ending in '~', and names that contain ".tmp-".
bool readableName(const std::string& name) {
    return !name.empty() && name.front() != '.' && name.back() != '~' && name.find(".tmp-") == std::string::npos;
}

// What identifies the present state of the hosts files: names, sizes and modification times.
std::string hostsSignature(const std::string& dir) {
    std::string out;
    if (dir.empty()) return out;
    for (const std::string& name : listDirectory(dir).value) {
        if (!readableName(name)) continue;
        std::string path = joinPath({dir, name});
        struct stat st{};
        // Entries that cannot be stat'ed, and anything that is not a regular file, leave no trace
        // in the signature.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        TimePoint modified{};
        modifiedTime(path, modified);
        // One line per file, "name\tsize\tmtime". Any rename, resize or new modification time
        // changes the string, and refreshHostsFiles compares that string as a whole.
        out += name + '\t' + std::to_string(static_cast<long long>(st.st_size)) + '\t' +
               std::to_string(modified.time_since_epoch().count()) + '\n';
    }
    return out;
}

// Generations come from one counter for the whole process: no two snapshots of any two stores
// share one.
uint64_t nextGeneration() {
    static std::atomic<uint64_t> counter{0};
    // Relaxed order is enough because only uniqueness matters. The +1 makes the first generation
    // 1, never 0.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class Pred>
Error removeWhere(std::vector<LocalRecord>& records, Pred pred, std::string_view missing) {
    size_t before = records.size();
    std::erase_if(records, pred);
    return records.size() == before ? refuse(missing) : Error{};
}

}  // namespace

// An empty check falls back to checkUpstreamEntry. The empty compiled snapshot means snapshot()
// never returns null, even before initialize.
LocalNamesStore::LocalNamesStore(UpstreamCheck check)
    : check_(check ? std::move(check) : UpstreamCheck(checkUpstreamEntry)),
      snapshot_(LocalNames::compile({})),
      generation_(nextGeneration()) {}

// Stops the watcher thread before the members it touches are destroyed.
LocalNamesStore::~LocalNamesStore() { stopWatching(); }

void LocalNamesStore::initialize(std::string path, std::string hostsDir) {
    log::debug("Loading Local Names");
    std::vector<LocalRecord> hostsRecords;
    std::vector<HostsFileInfo> hostsFiles;
    // The signature is taken before the files are read. A file that changes during the read then
    // gives a different signature on the next refresh and is read again.
    std::string signature = hostsSignature(hostsDir);
    {
        std::lock_guard lock(mu_);
        // Set under mu_ before readHostsFiles, which reads it through hostsDir(). The files
        // themselves are read without the lock.
        hostsDir_ = std::move(hostsDir);
    }
    readHostsFiles(hostsRecords, hostsFiles);

    std::lock_guard lock(mu_);
    path_ = std::move(path);
    data_ = {};
    problem_.clear();
    hostsRecords_ = std::move(hostsRecords);
    hostsFiles_ = std::move(hostsFiles);
    hostsSignature_ = std::move(signature);
    Result<std::string> file = readFile(path_);
    // A missing file is not a problem: the store starts empty. Any other read error leaves the
    // data empty and shows problem_ on the page.
    if (file.error && !file.error.is(ErrorKind::NotFound)) {
        log::errorf("Unable to load local names: %s", file.error);
        problem_ = "The local names file could not be read: " + file.error.message();
    } else if (!file.error) {
        DecodedLocalNames decoded = decodeLocalNames(file.value, check_);
        if (decoded.fatal || !decoded.problems.empty()) {
            std::string why = decoded.fatal ? decoded.fatal.message()
                                            : std::to_string(decoded.problems.size()) + " entries could not be read, " +
                                                  "the first: " + decoded.problems.front();
            for (const std::string& p : decoded.problems) log::warnf("Local names file %s: %s", path_, p);
            // Any entry lost, or a fatal error, makes a kept copy of the file. Its name goes into
            // problem_ when keeping it worked.
            Result<std::string> kept = keepDamagedFile(path_, Error(why));
            problem_ = "The local names file could not be read whole (" + why + ")";
            problem_ += kept.error ? "." : "; it is kept as " + kept.value + ".";
            data_ = std::move(decoded.data);
            // What could be read is what is served: the file says the same from now on.
            if (!decoded.fatal && !kept.error) {
                if (Error e = writeFileAtomic(path_, encodeLocalNames(data_)))
                    log::errorf("Unable to save local names: %s", e);
            }
        } else {
            data_ = std::move(decoded.data);
        }
    }
    (void)publishLocked(data_);
    log::debugf("Local names: %d records, %d zones, %d forwarders, %d records from hosts files",
                static_cast<int64_t>(data_.records.size()), static_cast<int64_t>(data_.zones.size()),
                static_cast<int64_t>(data_.forwarders.size()), static_cast<int64_t>(hostsRecords_.size()));
}

// These getters copy under mu_, so callers never hold references into state that change replaces.
LocalNamesData LocalNamesStore::data() const {
    std::lock_guard lock(mu_);
    return data_;
}

std::vector<LocalRecord> LocalNamesStore::hostsRecords() const {
    std::lock_guard lock(mu_);
    return hostsRecords_;
}

std::vector<HostsFileInfo> LocalNamesStore::hostsFiles() const {
    std::lock_guard lock(mu_);
    return hostsFiles_;
}

std::string LocalNamesStore::hostsDir() const {
    std::lock_guard lock(mu_);
    return hostsDir_;
}

std::string LocalNamesStore::problem() const {
    std::lock_guard lock(mu_);
    return problem_;
}

// The edit works on a copy, and everything runs under mu_, so concurrent changes queue up. An edit
// refusal, a consistency error or a failed save leaves data_ and the snapshot as they were. The
// file is written before data_ changes, so what is served always matches the file.
Error LocalNamesStore::change(const std::function<Error(LocalNamesData&)>& edit) {
    std::lock_guard lock(mu_);
    LocalNamesData next = data_;
    if (Error e = edit(next)) return e;
    if (Error e = checkConsistency(next)) return e;
    // An edit that changes nothing succeeds without writing or recompiling.
    if (next == data_) return {};
    // path_ is empty until initialize has run.
    if (path_.empty()) return refuse("Local names are not available");
    if (Error e = writeFileAtomic(path_, encodeLocalNames(next))) {
        log::errorf("Unable to save local names: %s", e);
        return refuse("Unable to save local names: " + e.message());
    }
    data_ = std::move(next);
    return publishLocked(data_);
}

Error LocalNamesStore::addRecord(const LocalRecord& record) {
    return change([&](LocalNamesData& d) {
        d.records.push_back(record);
        return Error{};
    });
}

Error LocalNamesStore::replaceRecord(const LocalRecord& old, const LocalRecord& record) {
    // Only the first record that matches `old` is replaced. The result must still pass
    // checkConsistency in change.
    return change([&](LocalNamesData& d) -> Error {
        for (LocalRecord& r : d.records) {
            if (r.sameRecord(old)) {
                r = record;
                return {};
            }
        }
        return refuse("That record no longer exists: it may have been changed meanwhile");
    });
}

Error LocalNamesStore::removeRecord(const LocalRecord& record) {
    return change([&](LocalNamesData& d) {
        return removeWhere(d.records, [&](const LocalRecord& r) { return r.sameRecord(record); },
                           "That record no longer exists: it may have been removed meanwhile");
    });
}

Error LocalNamesStore::addZone(const std::string& zone) {
    return change([&](LocalNamesData& d) {
        d.zones.push_back(zone);
        return Error{};
    });
}

Error LocalNamesStore::removeZone(const std::string& zone) {
    return change([&](LocalNamesData& d) {
        size_t before = d.zones.size();
        // std::erase drops every entry equal to `zone`, not only the first.
        std::erase(d.zones, zone);
        return d.zones.size() == before ? refuse("That local zone no longer exists") : Error{};
    });
}

Error LocalNamesStore::addForwarder(const Forwarder& forwarder) {
    return change([&](LocalNamesData& d) {
        d.forwarders.push_back(forwarder);
        return Error{};
    });
}

Error LocalNamesStore::replaceForwarder(const std::string& oldDomain, const Forwarder& forwarder) {
    return change([&](LocalNamesData& d) -> Error {
        for (Forwarder& f : d.forwarders) {
            // Forwarders are found by their old domain, so the replacement may carry a new domain.
            if (f.domain == oldDomain) {
                f = forwarder;
                return {};
            }
        }
        return refuse("That forwarder no longer exists: it may have been changed meanwhile");
    });
}

Error LocalNamesStore::removeForwarder(const std::string& domain) {
    return change([&](LocalNamesData& d) {
        size_t before = d.forwarders.size();
        std::erase_if(d.forwarders, [&](const Forwarder& f) { return f.domain == domain; });
        return d.forwarders.size() == before ? refuse("That forwarder no longer exists") : Error{};
    });
}

Error LocalNamesStore::setSwitches(bool publishPtr, bool answerPrivateReverse) {
    return change([&](LocalNamesData& d) {
        d.publishPtr = publishPtr;
        d.answerPrivateReverse = answerPrivateReverse;
        return Error{};
    });
}

Error LocalNamesStore::setAnswerPrivateReverse(bool on) {
    return change([&](LocalNamesData& d) {
        d.answerPrivateReverse = on;
        return Error{};
    });
}

// All or nothing. Any bad pair refuses the whole text before data is touched. With badPairs 5, the
// message holds the first three problems and then "; and 2 more".
Result<ImportSummary> LocalNamesStore::importHosts(std::string_view text) {
    Result<ImportSummary> r;
    HostsParse parsed = parseHosts(text);
    if (parsed.badPairs) {
        std::string lines;
        for (size_t i = 0; i < parsed.problems.size() && i < 3; ++i) lines += (i ? "; " : "") + parsed.problems[i];
        if (parsed.badPairs > 3) lines += "; and " + std::to_string(parsed.badPairs - 3) + " more";
        r.error = refuse("Nothing was imported: " + lines);
        return r;
    }
    if (parsed.records.empty()) {
        r.error = refuse("Nothing was imported: the text holds no address with a name");
        return r;
    }
    // The check is seeded with the current records, which already passed, so their results are
    // ignored. A pasted record identical to an existing one counts as alreadyDefined. Any other
    // conflict refuses, and change then drops the copy, so nothing is added.
    r.error = change([&](LocalNamesData& d) {
        ConsistencyCheck known;
        for (const LocalRecord& rec : d.records) (void)known.add(rec);
        // Counts start at zero each time the edit runs.
        r.value = {};
        for (const LocalRecord& rec : parsed.records) {
            Error e = known.add(rec);
            if (!e) {
                d.records.push_back(rec);
                ++r.value.added;
            } else if (std::any_of(d.records.begin(), d.records.end(), [&](auto& o) { return o.sameRecord(rec); })) {
                ++r.value.alreadyDefined;
            } else {
                return refuse("Nothing was imported: " + e.message().substr(8));
            }
        }
        return Error{};
    });
    return r;
}

// Runs without mu_ held, because hostsDir() takes it. An unreadable file is logged and left out.
// Every file that is read gets a HostsFileInfo, even with no records, and records are joined in
// listing order. Exact duplicates across files are dropped later by compile.
void LocalNamesStore::readHostsFiles(std::vector<LocalRecord>& records, std::vector<HostsFileInfo>& files) const {
    std::string dir = hostsDir();
    if (dir.empty() || !isDirectory(dir)) return;
    for (const std::string& name : listDirectory(dir).value) {
        if (!readableName(name)) continue;
        std::string path = joinPath({dir, name});
        if (isDirectory(path)) continue;
        Result<std::string> text = readFile(path);
        if (text.error) {
            log::warnf("Unable to read hosts file %s: %s", path, text.error);
            continue;
        }
        HostsParse parsed = parseHosts(text.value);
        for (const std::string& p : parsed.problems) log::warnf("Hosts file %s: %s", path, p);
        HostsFileInfo info{name, parsed.records.size(), parsed.badPairs, parsed.problems};
        records.insert(records.end(), parsed.records.begin(), parsed.records.end());
        files.push_back(std::move(info));
    }
}

bool LocalNamesStore::refreshHostsFiles() {
    std::string dir = hostsDir();
    // The signature is computed and the files are read outside mu_. Only the comparison and the
    // swap of results lock it, so changes and getters wait only briefly.
    std::string signature = hostsSignature(dir);
    {
        std::lock_guard lock(mu_);
        if (signature == hostsSignature_) return false;
    }
    std::vector<LocalRecord> records;
    std::vector<HostsFileInfo> files;
    readHostsFiles(records, files);
    std::lock_guard lock(mu_);
    hostsSignature_ = std::move(signature);
    hostsRecords_ = std::move(records);
    hostsFiles_ = std::move(files);
    log::infof("Hosts files read again: %d records from %d files", static_cast<int64_t>(hostsRecords_.size()),
               static_cast<int64_t>(hostsFiles_.size()));
    (void)publishLocked(data_);
    return true;
}

void LocalNamesStore::startWatching(std::chrono::milliseconds interval) {
    // Stops any earlier watcher first, so at most one thread runs.
    stopWatching();
    {
        std::lock_guard lock(watchMu_);
        watchStop_ = false;
    }
    watcher_ = std::thread([this, interval] {
        for (;;) {
            {
                std::unique_lock lock(watchMu_);
                // The predicate form returns true once watchStop_ is set, so stopWatching ends the
                // wait at once. The first refresh comes one interval after the start.
                if (watchWake_.wait_for(lock, interval, [this] { return watchStop_; })) break;
            }
            // Failures are logged and the loop goes on, so one bad read does not end the watching.
            try {
                refreshHostsFiles();
            } catch (const std::exception& e) {
                logUnexpected(e.what());
            } catch (...) {
                logUnexpected("unknown failure while reading the hosts files");
            }
        }
    });
}

void LocalNamesStore::stopWatching() {
    {
        std::lock_guard lock(watchMu_);
        // The flag is set under watchMu_ before notify, so a waiter cannot miss it between its
        // check and its wait.
        watchStop_ = true;
    }
    watchWake_.notify_all();
    // With no thread running, joinable() is false and nothing more happens.
    if (watcher_.joinable()) watcher_.join();
}

size_t LocalNamesStore::setPublishedClients(std::string_view localDomain, const std::vector<ClientName>& clients) {
    std::vector<LocalRecord> records;
    std::optional<std::string> domain = canonicalName(localDomain, false);
    if (!clients.empty() && (!domain || domain->empty()))
        log::warnf("Client names are not published: %s is not a domain name", std::string(localDomain));
    for (const ClientName& client : clients) {
        if (!domain || domain->empty()) break;
        std::string label = lowerAscii(client.name);
        const char* type = parseIPv4(client.address) ? "A" : "AAAA";
        Result<LocalRecord> r;
        if (label.empty() || label.find('.') != std::string::npos)
            r.error = refuse("the name must be one DNS label");
        else
            r = makeRecord(label + "." + *domain, type, "", client.address);
        if (r.error) {
            // The refusal texts are written for the page: "Error:  ..." without its prefix.
            log::warnf("Client %s is not published as a local name: %s", client.name, r.error.message().substr(8));
            continue;
        }
        records.push_back(std::move(r.value));
    }
    std::lock_guard lock(mu_);
    // An unchanged list skips the recompile.
    if (records == clientRecords_) return records.size();
    clientRecords_ = std::move(records);
    (void)publishLocked(data_);
    return clientRecords_.size();
}

std::vector<LocalRecord> LocalNamesStore::clientRecords() const {
    std::lock_guard lock(mu_);
    return clientRecords_;
}

uint64_t LocalNamesStore::addListener(SnapshotListener listener) {
    std::lock_guard lock(mu_);
    uint64_t id = nextListener_++;
    // Called with the current snapshot under mu_, so no publish can fall between this call and the
    // registration: the listener sees every later snapshot.
    listener(*snapshot());
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void LocalNamesStore::removeListener(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

std::shared_ptr<const LocalNames> LocalNamesStore::snapshot() const {
    // A lock of its own, apart from mu_, so readers are not held up by changes that keep mu_
    // through a file write.
    std::lock_guard lock(snapshotMu_);
    return snapshot_;
}

// The caller holds mu_. Client records go in beside the hosts records, so they get the same
// handling: left out beside a user CNAME, and always given their PTR. A failed compile keeps the
// old snapshot.
Error LocalNamesStore::publishLocked(const LocalNamesData& data) {
    std::shared_ptr<const LocalNames> next;
    try {
        if (clientRecords_.empty()) {
            next = LocalNames::compile(data, hostsRecords_);
        } else {
            std::vector<LocalRecord> outside = hostsRecords_;
            outside.insert(outside.end(), clientRecords_.begin(), clientRecords_.end());
            next = LocalNames::compile(data, outside);
        }
    } catch (const std::exception& e) {
        return Error(std::string("Error:  Unable to use the local names: ") + e.what());
    }
    if (next->skippedHostsRecords())
        log::warnf("Hosts files: %d records left out beside a CNAME of the same name",
                   static_cast<int64_t>(next->skippedHostsRecords()));
    // Listeners see the new snapshot before snapshot() returns it. One that throws is logged, and
    // the rest still run.
    for (const auto& [id, listener] : listeners_) {
        try {
            listener(*next);
        } catch (const std::exception& e) {
            log::errorf("Local names: %s", e.what());
        }
    }
    std::shared_ptr<const LocalNames> old;
    {
        std::lock_guard lock(snapshotMu_);
        old = std::move(snapshot_);
        snapshot_ = std::move(next);
    }
    // The generation changes only after the swap, with release order.
    generation_.store(nextGeneration(), std::memory_order_release);
    return {};  // `old` goes once the last reader lets go of it
}

}  // namespace sv::localnames
