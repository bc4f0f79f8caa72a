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

void removeUnindexedChunks(const std::string& cachePath, const std::vector<std::string>& localChunks,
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

// One update run, in the order of its phases: check the update service and the sources, fetch
// the update file, build the new list from every copy, put it live and save it, clean the
// cache. A phase that ends the run early returns false.
class BlocklistUpdate {
public:
    BlocklistUpdate(UpdateContext& ctx, bool force, const std::atomic<bool>* cancel)
        : ctx_(ctx),
          force_(force),
          cancel_(cancel),
          cachePath_(ctx.config.cachePath()),
          indexURL_(ctx.config.updateIndexURL()),
          updateFile_(cachePath_ + "/blocklist"),
          client_(update::UpdateService{indexURL_, ctx.config.updateChunkBaseURL()}, ctx.limits, cancel) {
        if (ctx.sources) {
            for (auto& s : ctx.sources->List()) sources_.push_back(SourceRun{std::move(s)});
        }
        serviceOnly_ = sources_.empty();
        noSourceLeft_ = serviceOnly_ && indexURL_.empty();
        stale_ = staleCopies(cachePath_, sources_);
    }

    // True when the run leaves the live list up to date and saved.
    bool run() {
        log::info("Updating blocklist");
        if (noSourceLeft_ && stale_.empty()) {
            log::info("No blocklist sources and no update service: nothing to update");
            return true;
        }
        if (!checkUpdateService()) return false;
        checkSources();
        if (!changed_) {
            recordSources();
            if (nothingReached()) {
                log::error("Every blocklist source failed: the blocklist stays as it was");
                return false;
            }
            log::info("Blocklist is up to date");
            return true;
        }
        if (!fetchUpdateFile()) return false;
        if (!buildNewList()) return false;
        recordSources();
        if (!anyCopy_ && !noSourceLeft_) {
            log::error("No blocklist source has a copy: the blocklist stays as it was");
            return false;
        }
        if (!putLive()) return false;
        if (cleanCache()) log::info("Blocklist Update Complete");
        return saved_ && !nothingReached();
    }

private:
    // Asks the update service which chunks make the list now. Its failure ends a run without
    // sources; with sources, the last index it gave stands in.
    bool checkUpdateService() {
        changed_ = force_;
        if (indexURL_.empty()) {
            if (force_) log::debug("Forced Blocklist Update");
            return true;
        }
        auto needed = client_.Needed(cachePath_);
        if (needed.error) {
            log::error(needed.error);
            if (serviceOnly_) return false;
            chunkIndex_ = savedIndex(cachePath_);
            return true;
        }
        if (force_) log::debug("Forced Blocklist Update");
        if (needed.needed) log::debug("Blocklist update is needed");
        serviceReached_ = true;
        changed_ = changed_ || needed.needed;
        chunkIndex_ = std::move(needed.chunkIndex);
        return true;
    }

    // A conditional GET of every source against its cached copy; a source that was removed
    // changes the list too.
    void checkSources() {
        if (!sources_.empty()) {
            update::HttpClient http;
            for (auto& s : sources_) {
                s.outcome = update::fetchSource(http, s.source, cachePath_, ctx_.limits, cancel_);
                s.haveCopy = statPath(copyOf(s)).kind() == ErrorKind::None;
                if (s.outcome == update::FetchOutcome::Fetched) changed_ = true;
            }
        }
        if (!stale_.empty()) changed_ = true;
    }

    // Nothing could be fetched: whatever the list holds, this run did not bring it up to date.
    bool nothingReached() const {
        return !sources_.empty() && !serviceReached_ &&
               std::all_of(sources_.begin(), sources_.end(),
                           [](auto& s) { return s.outcome == update::FetchOutcome::Failed; });
    }

    // Downloads the missing chunks and joins them into the update file. Its failure ends a run
    // without sources.
    bool fetchUpdateFile() {
        if (!chunkIndex_) return true;
        if (Error e = client_.Get(cachePath_, updateFile_, *chunkIndex_)) {
            log::error(e);
            return !serviceOnly_;
        }
        haveUpdateFile_ = true;
        if (!serviceOnly_) saveIndex(cachePath_, *chunkIndex_);
        return true;
    }

    // Every copy streams into the change of a large live list, or into a new set when the list
    // is small or changes much; the live list stays as it is meanwhile.
    bool buildNewList() {
        if (ctx_.blocklist.Count() >= kChangeInPlaceFrom) {
            change_.emplace(ctx_.blocklist);
            if (!loadCopies(*change_)) return false;
            if (change_->overflowed()) change_.reset();
        }
        return change_ || loadNewSet();
    }

    bool loadNewSet() {
        // Sized once for a list like the current one, so the table never exists twice while it grows.
        members_.reserve(static_cast<size_t>(ctx_.blocklist.Count()));
        update::SetSink sink(members_);
        return loadCopies(sink);
    }

    // The update file, then each source's copy. A damaged update file ends a run without
    // sources; otherwise its names are left out, as are those of a copy that cannot be read.
    bool loadCopies(update::NameSink& sink) {
        anyCopy_ = false;
        if (haveUpdateFile_) {
            auto added = update::addUpdateFile(updateFile_, sink);
            if (added.error) {
                log::error(added.error);
                if (serviceOnly_) return false;
                sink.clear();
            } else {
                anyCopy_ = true;
            }
        }
        for (auto& s : sources_) {
            if (!s.haveCopy) continue;
            auto counts = update::addListFile(copyOf(s), sink);
            if (counts.error) {
                s.source.recordFailure(counts.error.message(), sourceTimeNow());
                s.outcome = update::FetchOutcome::Failed;
                continue;
            }
            anyCopy_ = true;
            s.source.names = static_cast<int64_t>(counts.value.names);
            s.source.skipped = static_cast<int64_t>(counts.value.skipped());
        }
        return true;
    }

    // The new list replaces the live one, is saved and shows in the status.
    bool putLive() {
        log::debug("Copying updated blocklist into live blocklist");
        if (change_ && !change_->applyTo(ctx_.blocklist)) {
            // The change was too large, or the live list moved on meanwhile: build it anew.
            change_.reset();
            if (!loadNewSet()) return false;
        }
        if (!change_) ctx_.blocklist.Replace(std::move(members_));
        log::debug("Saving blocklist");
        if (Error e = ctx_.blocklist.Save()) {
            log::error(e);
            saved_ = false;
        }
        log::debug("Setting blocklist status");
        ctx_.status.refreshBlocklistUpdated();
        if (log::enabled(Level::Trace)) log::tracef("status = %s", ctx_.status.String());
        return true;
    }

    // Removes the copies of sources no longer listed, the chunks the index no longer names and
    // the update file; false when the cache cannot be listed.
    bool cleanCache() {
        auto localChunks = listDirectory(cachePath_);
        if (localChunks.error) {
            log::error(localChunks.error);
            return false;
        }
        for (const auto& path : stale_) {
            if (std::remove(path.c_str()) != 0) log::error(Error::fromErrno("remove", path, errno));
        }
        if (haveUpdateFile_) {
            log::debug("Cleaning up invalid blocklist chunks from cache");
            removeUnindexedChunks(cachePath_, localChunks.value, *chunkIndex_);
            if (std::remove(updateFile_.c_str()) != 0) log::error(Error::fromErrno("remove", updateFile_, errno));
        }
        return true;
    }

    // Logs what the run learnt about each source, keeps it and saves the sources file.
    void recordSources() {
        for (const auto& s : sources_) logSource(s);
        if (!ctx_.sources || sources_.empty()) return;
        for (const auto& s : sources_) ctx_.sources->Record(s.source);
        if (Error e = ctx_.sources->Save()) log::errorf("Unable to save blocklist sources: %s", e);
    }

    std::string copyOf(const SourceRun& s) const { return cachePath_ + "/" + update::sourceCacheName(s.source.url); }

    UpdateContext& ctx_;
    const bool force_;
    const std::atomic<bool>* cancel_;
    const std::string cachePath_;
    const std::string indexURL_;
    const std::string updateFile_;  // where the update service's chunks are joined
    update::UpdateClient client_;
    std::vector<SourceRun> sources_;
    std::vector<std::string> stale_;  // cached copies of sources no longer listed
    bool serviceOnly_ = false;        // no sources: a failure of the update service ends the run
    bool noSourceLeft_ = false;       // no sources and no update service: the list empties

    // What the checks found: whether the list changes, and the chunks the service names.
    bool changed_ = false;
    bool serviceReached_ = false;  // the update service answered
    std::optional<std::vector<std::string>> chunkIndex_;
    // What the fetch and the load made.
    bool haveUpdateFile_ = false;
    bool anyCopy_ = false;              // a copy (the update file or a source's) was read
    std::optional<ListChange> change_;  // the change of a large live list in place...
    DomainSet members_;                 // ...or the new list beside it
    bool saved_ = true;                 // the new live list is in its file
};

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
        ctx.status.recordUpdateRun(BlocklistUpdate(ctx, force, &ctx.cancelled_).run());
        log::flush();
    } catch (const std::exception& e) {
        logUnexpected(e.what());
    } catch (...) {
        logUnexpected("unknown failure in blocklist update");
    }
}

}  // namespace sv
