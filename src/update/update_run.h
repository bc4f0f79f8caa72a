// Blocklist update runs: check the update service (when UpdateIndexURL is set) and every
// blocklist source (conditional GET against its cached copy), assemble the update file, build
// the new set from all copies, replace the live blocklist, save it, refresh the status, and
// clean the cache. A source that fails keeps its last good copy; when nothing changed the live
// list is left alone.
//
// Runs come from three places: the daily scheduler (scheduler.h), the start-up when
// "blocklist.dat" is missing (forced, waits for its turn), and the admin's update request (a
// thread of its own). Runs never overlap: an unforced run that finds another one in progress
// ends at once with a log line, since the run in progress brings the list up to date anyway; a
// forced run waits for it, because it must rebuild the list even when nothing is missing.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "update/update_client.h"

namespace sv {

class Config;
class Store;
class Status;
class BlocklistSources;

class UpdateContext {
public:
    UpdateContext(const Config& config, Store& blocklist, Status& status, update::ClientLimits limits = {});
    // Cancels the transfers of background runs and waits for them to end.
    ~UpdateContext();
    UpdateContext(const UpdateContext&) = delete;
    UpdateContext& operator=(const UpdateContext&) = delete;

    const Config& config;  // CachePath, UpdateIndexURL, UpdateChunkBaseURL: read at each run
    Store& blocklist;      // the live downloaded blocklist
    Status& status;
    update::ClientLimits limits;
    // The public lists fetched beside the update service; none when not set.
    BlocklistSources* sources = nullptr;

    // For initializeBlocklist: a forced run on the calling thread.
    std::function<void()> forcedUpdate();
    // The admin's update request: an unforced run on a new thread; returns at once.
    void startBackgroundUpdate();
    // Shutdown: aborts transfers in progress; later runs fail at their first request.
    void cancel();

private:
    friend void updateBlocklist(UpdateContext& ctx, bool force);
    struct Background {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::mutex runLock_;  // held for the whole of a run
    std::atomic<bool> cancelled_{false};
    std::mutex threadsMu_;
    std::list<Background> threads_;
};

// One update run. Every outcome is reported through the log.
void updateBlocklist(UpdateContext& ctx, bool force);

}  // namespace sv
