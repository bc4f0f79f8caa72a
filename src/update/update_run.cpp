// One blocklist update run, its guard, and the background runs of the admin's update request.
#include "update/update_run.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "collections/store.h"
#include "collections/update_store.h"
#include "config/config.h"
#include "core/log.h"
#include "state/status.h"

namespace sv {
namespace {

// Cache files with names this short are never chunks (chunk names are longer), so the
// clean-up leaves them alone: the assembled "blocklist" and anything an operator keeps there.
constexpr size_t kKeptNameLength = 12;

Result<std::vector<std::string>> listDirectory(const std::string& dir) {
    Result<std::vector<std::string>> r;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        r.error = Error::fromErrno("open", dir, errno);
        return r;
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") r.value.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) r.error = Error::fromErrno("readdir", dir, errno);
    ::closedir(d);
    std::sort(r.value.begin(), r.value.end());
    return r;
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

// True when the run leaves the live list up to date and saved.
bool runUpdate(UpdateContext& ctx, bool force, const std::atomic<bool>* cancel) {
    log::info("Updating blocklist");
    const std::string cachePath = ctx.config.get("CachePath");
    update::UpdateClient client(
        update::UpdateService{ctx.config.get("UpdateIndexURL"), ctx.config.get("UpdateChunkBaseURL")},
        ctx.limits, cancel);

    // check
    auto needed = client.Needed(cachePath);
    if (needed.error) {
        log::error(needed.error);
        return false;
    }
    if (force) log::debug("Forced Blocklist Update");
    if (needed.needed) log::debug("Blocklist update is needed");
    if (!force && !needed.needed) {
        log::info("Blocklist is up to date");
        return true;
    }

    // fetch
    const std::string tmpBlocklistFile = cachePath + "/blocklist";
    if (Error e = client.Get(cachePath, tmpBlocklistFile, needed.chunkIndex)) {
        log::error(e);
        return false;
    }

    // load
    UpdateStore update(tmpBlocklistFile);
    if (Error e = update.Load()) {
        log::error(e);
        return false;
    }

    // apply
    log::debug("Copying updated blocklist into live blocklist");
    ctx.blocklist.Update(update);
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
    log::debug("Cleaning up invalid blocklist chunks from cache");
    cleanCache(cachePath, localChunks.value, needed.chunkIndex);
    if (std::remove(tmpBlocklistFile.c_str()) != 0) log::error(Error::fromErrno("remove", tmpBlocklistFile, errno));
    log::info("Blocklist Update Complete");
    return saved;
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
