// One blocklist update run, its guard, and the background runs of the admin's update request.
#include "update/update_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "collections/domain_set.h"
#include "collections/store.h"
#include "config/config.h"
#include "core/file.h"
#include "core/log.h"
#include "state/blocklist_sources.h"
#include "state/status.h"
#include "update/http_fetch.h"
#include "update/list_change.h"
#include "update/source_fetch.h"

namespace sv {
namespace {

// Cache files with names this short are never chunks (chunk names are longer), so the
// clean-up leaves them alone: the assembled "blocklist" and anything an operator keeps there.
constexpr size_t kKeptNameLength = 12;

// From this many live names on, a run changes the live list in place instead of building the
// whole list beside it (below it, the second copy is small anyway).
constexpr int64_t kChangeInPlaceFrom = 65536;

// Stores what the run learnt about each source and saves the sources file.
template <class Runs>
void recordSources(UpdateContext& ctx, const Runs& sources) {
    if (!ctx.sources || sources.empty()) return;
    for (const auto& s : sources) ctx.sources->Record(s.source);
    if (Error e = ctx.sources->Save()) log::errorf("Unable to save blocklist sources: %s", e);
}

void cleanCache(const std::string& cachePath, const std::vector<std::string>& localChunks,
                const std::vector<std::string>& chunkIndex) {
    std::unordered_set<std::string_view> indexed(chunkIndex.begin(), chunkIndex.end());
    for (const auto& name : localChunks) {
        bool valid = name.size() <= kKeptNameLength || indexed.contains(name);
        if (valid) continue;
        log::debug("removing chunk:", name);
        std::string path = cachePath + "/" + name;
        if (std::remove(path.c_str()) != 0) log::error(Error::fromErrno("remove", path, errno));
    }
}

// The last index the update service gave, so its names survive a run in which it cannot be
// reached while a source changed (its chunks stay in the cache until a newer index drops them).
constexpr std::string_view kSavedIndexName = "index";

void saveIndex(const std::string& cachePath, const std::vector<std::string>& chunkIndex) {
    std::string text;
    for (const auto& name : chunkIndex) text += name + "\n";
    if (Error e = writeFileAtomic(cachePath + "/" + std::string(kSavedIndexName), text)) log::error(e);
}

std::optional<std::vector<std::string>> savedIndex(const std::string& cachePath) {
    Result<std::string> text = readFile(cachePath + "/" + std::string(kSavedIndexName));
    if (text.error) return std::nullopt;
    std::vector<std::string> index;
    for (const std::string& name : splitSourceList(text.value)) {
        if (!update::isChunkName(name)) return std::nullopt;
        index.push_back(name);
    }
    return index;
}

// One source in a run: what the fetch did, and its entry as it goes back into the record.
struct SourceRun {
    BlocklistSource source;
    update::FetchOutcome outcome = update::FetchOutcome::Failed;
    bool haveCopy = false;
};

void logSource(const SourceRun& s) {
    std::string what = s.outcome == update::FetchOutcome::Fetched       ? "fetched"
                       : s.outcome == update::FetchOutcome::NotModified ? "not modified"
                                                                         : "failed: " + s.source.lastError;
    if (s.outcome == update::FetchOutcome::Failed) what += s.haveCopy ? "; keeping its last good copy" : "; no copy yet";
    log::infof("Blocklist source %s: %s; %s names kept, %s skipped", s.source.url, what, std::to_string(s.source.names),
               std::to_string(s.source.skipped));
}

// Cached copies of sources that are no longer listed: their names leave the list at the next
// rebuild.
std::vector<std::string> staleCopies(const std::string& cachePath, const std::vector<SourceRun>& sources) {
    std::vector<std::string> stale;
    for (const auto& name : listDirectory(cachePath).value) {
        if (!update::isSourceCacheName(name)) continue;
        bool listed = std::any_of(sources.begin(), sources.end(),
                                  [&](auto& s) { return update::sourceCacheName(s.source.url) == name; });
        if (!listed) stale.push_back(cachePath + "/" + name);
    }
    return stale;
}

// True when the run leaves the live list up to date and saved.
bool runUpdate(UpdateContext& ctx, bool force, const std::atomic<bool>* cancel) {
    log::info("Updating blocklist");
    const std::string cachePath = ctx.config.cachePath();
    const std::string indexURL = ctx.config.updateIndexURL();
    update::UpdateClient client(update::UpdateService{indexURL, ctx.config.updateChunkBaseURL()}, ctx.limits,
                                cancel);
    std::vector<SourceRun> sources;
    if (ctx.sources) {
        for (auto& s : ctx.sources->List()) sources.push_back(SourceRun{std::move(s)});
    }
    // With no sources the run is the update service's alone, and any failure of it ends the run.
    const bool serviceOnly = sources.empty();
    const std::vector<std::string> stale = staleCopies(cachePath, sources);
    // Without any source the list empties once the last one's copy is gone.
    const bool noSourceLeft = serviceOnly && indexURL.empty();
    if (noSourceLeft && stale.empty()) {
        log::info("No blocklist sources and no update service: nothing to update");
        return true;
    }
    bool changed = force;

    // check: the update service
    std::optional<std::vector<std::string>> chunkIndex;
    bool serviceReached = false;
    if (!indexURL.empty()) {
        auto needed = client.Needed(cachePath);
        if (needed.error) {
            log::error(needed.error);
            if (serviceOnly) return false;
            chunkIndex = savedIndex(cachePath);
        } else {
            serviceReached = true;
            if (force) log::debug("Forced Blocklist Update");
            if (needed.needed) log::debug("Blocklist update is needed");
            changed = changed || needed.needed;
            chunkIndex = std::move(needed.chunkIndex);
        }
    } else if (force) {
        log::debug("Forced Blocklist Update");
    }

    // check: the sources, each against its cached copy
    if (!sources.empty()) {
        update::HttpClient http;
        for (auto& s : sources) {
            s.outcome = update::fetchSource(http, s.source, cachePath, ctx.limits, cancel);
            s.haveCopy = statPath(cachePath + "/" + update::sourceCacheName(s.source.url)).kind() == ErrorKind::None;
            if (s.outcome == update::FetchOutcome::Fetched) changed = true;
        }
    }
    if (!stale.empty()) changed = true;  // a source was removed
    // Nothing could be fetched: whatever the list holds, this run did not bring it up to date.
    const bool nothingReached =
        !sources.empty() && !serviceReached &&
        std::all_of(sources.begin(), sources.end(), [](auto& s) { return s.outcome == update::FetchOutcome::Failed; });
    if (!changed) {
        for (const auto& s : sources) logSource(s);
        recordSources(ctx, sources);
        if (nothingReached) {
            log::error("Every blocklist source failed: the blocklist stays as it was");
            return false;
        }
        log::info("Blocklist is up to date");
        return true;
    }

    // fetch: the update service's file
    const std::string tmpBlocklistFile = cachePath + "/blocklist";
    bool serviceCopy = false;
    if (chunkIndex) {
        if (Error e = client.Get(cachePath, tmpBlocklistFile, *chunkIndex)) {
            log::error(e);
            if (serviceOnly) return false;
        } else {
            serviceCopy = true;
            if (!serviceOnly) saveIndex(cachePath, *chunkIndex);
        }
    }

    // load: every copy streams into the change of the live list, or into a new set when the
    // list is small or changes much; the live list stays as it is meanwhile
    bool anyCopy = false;
    auto load = [&](update::NameSink& sink) -> bool {
        anyCopy = false;
        if (serviceCopy) {
            auto added = update::addUpdateFile(tmpBlocklistFile, sink);
            if (added.error) {
                log::error(added.error);
                if (serviceOnly) return false;
                sink.clear();
            } else {
                anyCopy = true;
            }
        }
        for (auto& s : sources) {
            if (!s.haveCopy) continue;
            auto counts = update::addListFile(cachePath + "/" + update::sourceCacheName(s.source.url), sink);
            if (counts.error) {
                s.source.recordFailure(counts.error.message(), sourceTimeNow());
                s.outcome = update::FetchOutcome::Failed;
                continue;
            }
            anyCopy = true;
            s.source.names = static_cast<int64_t>(counts.value.names);
            s.source.skipped = static_cast<int64_t>(counts.value.skipped());
        }
        return true;
    };
    std::optional<ListChange> change;
    if (ctx.blocklist.Count() >= kChangeInPlaceFrom) {
        change.emplace(ctx.blocklist);
        if (!load(*change)) return false;
        if (change->overflowed()) change.reset();
    }
    DomainSet members;
    auto loadNewSet = [&] {
        // Sized once for a list like the current one, so the table never exists twice while it grows.
        members.reserve(static_cast<size_t>(ctx.blocklist.Count()));
        update::SetSink sink(members);
        return load(sink);
    };
    if (!change && !loadNewSet()) return false;
    for (const auto& s : sources) logSource(s);
    recordSources(ctx, sources);
    if (!anyCopy && !noSourceLeft) {
        log::error("No blocklist source has a copy: the blocklist stays as it was");
        return false;
    }

    // apply
    log::debug("Copying updated blocklist into live blocklist");
    if (change && !change->applyTo(ctx.blocklist)) {
        // The change was too large, or the live list moved on meanwhile: build it anew.
        change.reset();
        if (!loadNewSet()) return false;
    }
    if (!change) ctx.blocklist.Replace(std::move(members));
    log::debug("Saving blocklist");
    bool saved = true;
    if (Error e = ctx.blocklist.Save()) {
        log::error(e);
        saved = false;
    }
    log::debug("Setting blocklist status");
    ctx.status.refreshBlocklistUpdated();
    if (log::enabled(Level::Trace)) log::tracef("status = %s", ctx.status.String());

    // clean-up
    auto localChunks = listDirectory(cachePath);
    if (localChunks.error) {
        log::error(localChunks.error);
        return saved;
    }
    for (const auto& path : stale) {
        if (std::remove(path.c_str()) != 0) log::error(Error::fromErrno("remove", path, errno));
    }
    if (serviceCopy) {
        log::debug("Cleaning up invalid blocklist chunks from cache");
        cleanCache(cachePath, localChunks.value, *chunkIndex);
        if (std::remove(tmpBlocklistFile.c_str()) != 0) log::error(Error::fromErrno("remove", tmpBlocklistFile, errno));
    }
    log::info("Blocklist Update Complete");
    return saved && !nothingReached;
}

}  // namespace

UpdateContext::UpdateContext(const Config& config, Store& blocklist, Status& status, update::ClientLimits limits)
    : config(config), blocklist(blocklist), status(status), limits(limits) {}

UpdateContext::~UpdateContext() {
    cancel();
    std::lock_guard guard(threadsMu_);
    for (auto& b : threads_) {
        if (b.thread.joinable()) b.thread.join();
    }
}

void UpdateContext::cancel() { cancelled_.store(true); }

std::function<void()> UpdateContext::forcedUpdate() {
    return [this] { updateBlocklist(*this, true); };
}

void UpdateContext::startBackgroundUpdate() {
    std::lock_guard guard(threadsMu_);
    // Join the threads of runs that have ended, so the list stays short.
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread t([this, done] {
            updateBlocklist(*this, false);
            done->store(true);
        });
        threads_.push_back(Background{std::move(t), std::move(done)});
    } catch (const std::exception& e) {
        log::errorf("cannot start blocklist update: %s", e.what());
    }
}

void updateBlocklist(UpdateContext& ctx, bool force) {
    try {
        std::unique_lock lock(ctx.runLock_, std::defer_lock);
        if (force) {
            lock.lock();
        } else if (!lock.try_lock()) {
            log::info("Blocklist update already in progress");
            log::flush();
            return;
        }
        ctx.status.recordUpdateRun(runUpdate(ctx, force, &ctx.cancelled_));
        log::flush();
    } catch (const std::exception& e) {
        logUnexpected(e.what());
    } catch (...) {
        logUnexpected("unknown failure in blocklist update");
    }
}

}  // namespace sv
