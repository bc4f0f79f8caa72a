// The five domain lists: start-up loading and the blocking decision for one name.
//
// A query name goes through domainBlocked: the downloaded blocklist (unless switched off), the
// custom blocklist and the external blocklist are asked in turn until one holds the name; a
// blocked name is then cleared by the exceptions or, failing that, the external exceptions.
// Each list is asked for the name itself or, with traversal on for that list, also for each
// parent name of at least two labels.
#include "lists/lists.h"

#include "core/file.h"
#include "core/log.h"

namespace sv {

namespace {

// The common set-up: a fresh store at `path`, then its file (or, with `ext`, the list files of
// the directory).
Error setUp(Store& store, const std::string& path, const char* loading, const char* loaded, const char* ext) {
    store.reset(path);
    log::info(loading);
    if (Error e = ext ? store.LoadFiles(ext) : store.Load()) return e;
    if (log::enabled(Level::Trace)) log::tracef(loaded, store.String());
    return {};
}

// True when `store` holds `domain` or, with `traverse`, one of its parent names of at least two
// labels. Empty labels count as labels: a..b.com is tried as a..b.com, .b.com and b.com.
bool holds(const Store& store, bool traverse, std::string_view domain) {
    if (domain.empty()) return false;
    if (!traverse) return store.Contains(domain);
    size_t labels = 1;
    for (char c : domain) labels += c == '.';
    std::string_view candidate = domain;
    for (;;) {
        if (store.Contains(candidate)) return true;
        if (--labels < 2) return false;
        candidate.remove_prefix(candidate.find('.') + 1);
    }
}

bool flag(const std::atomic<bool>& f) { return f.load(std::memory_order_relaxed); }

}  // namespace

Error initializeCustomBlocklist(Lists& lists, const std::string& path) {
    return setUp(lists.customBlocklist, path, "Loading Custom Blocklist", "customBlocklist = %s", nullptr);
}

Error initializeExternalBlocklist(Lists& lists, const std::string& externalDir) {
    return setUp(lists.externalBlocklist, externalDir, "Loading External Blocklist", "externalBlocklist = %s", ".blk");
}

Error initializeExceptions(Lists& lists, const std::string& path) {
    return setUp(lists.exceptions, path, "Loading Exceptions", "exceptions = %s", nullptr);
}

Error initializeExternalExceptions(Lists& lists, const std::string& externalDir) {
    return setUp(lists.externalExceptions, externalDir, "Loading External Exceptions", "externalExceptions = %s",
                 ".exc");
}

Error initializeBlocklist(Lists& lists, const std::string& path, const std::function<void()>& forcedUpdate) {
    lists.blocklist.reset(path);
    log::info("Loading Blocklist");
    Error damaged;
    if (!statPath(path).is(ErrorKind::NotFound)) {
        damaged = lists.blocklist.Load();
        if (!damaged) {
            if (log::enabled(Level::Trace)) log::tracef("blocklist = %s", lists.blocklist.String());
            return {};
        }
        // A damaged file is kept aside and replaced by a fresh download, as a missing one is;
        // the names read before the fault serve until the download is in. The load error still
        // goes to the caller.
        (void)keepDamagedFile(path, damaged);
    }
    log::debug("Blocklist does not exist.  Creating new Blocklist from update");
    // Whatever the update run does, start-up goes on; a later run can still fill the list.
    if (forcedUpdate) {
        try {
            forcedUpdate();
        } catch (...) {
            logUnexpected("Forced blocklist update");
        }
    }
    return damaged;
}

bool blocklistDomainBlocked(const Lists& lists, const Settings& settings, std::string_view domain) {
    if (domain.empty() || !flag(settings.EnableBlocklist)) return false;
    return holds(lists.blocklist, flag(settings.TraverseBlocklistSubdomains), domain);
}

bool customBlocklistDomainBlocked(const Lists& lists, const Settings& settings, std::string_view domain) {
    return holds(lists.customBlocklist, flag(settings.TraverseCustomBlocklistSubdomains), domain);
}

bool externalBlocklistDomainBlocked(const Lists& lists, const Settings& settings, std::string_view domain) {
    return holds(lists.externalBlocklist, flag(settings.TraverseExternalBlocklistSubdomains), domain);
}

bool exceptionsFound(const Lists& lists, const Settings& settings, std::string_view domain) {
    return holds(lists.exceptions, flag(settings.TraverseExceptionsSubdomains), domain);
}

bool externalExceptionsFound(const Lists& lists, const Settings& settings, std::string_view domain) {
    return holds(lists.externalExceptions, flag(settings.TraverseExternalExceptionsSubdomains), domain);
}

BlockingList blockingList(const Lists& lists, const Settings& settings, std::string_view domain) {
    BlockingList by = blocklistDomainBlocked(lists, settings, domain)         ? BlockingList::Blocklist
                      : customBlocklistDomainBlocked(lists, settings, domain)   ? BlockingList::CustomBlocklist
                      : externalBlocklistDomainBlocked(lists, settings, domain) ? BlockingList::ExternalBlocklist
                                                                                : BlockingList::None;
    if (by == BlockingList::None) return by;
    if (exceptionsFound(lists, settings, domain) || externalExceptionsFound(lists, settings, domain))
        return BlockingList::None;
    return by;
}

bool domainBlocked(const Lists& lists, const Settings& settings, std::string_view domain) {
    return blockingList(lists, settings, domain) != BlockingList::None;
}

std::string_view blockingListName(BlockingList list) {
    switch (list) {
        case BlockingList::Blocklist: return "Blocklist";
        case BlockingList::CustomBlocklist: return "Custom Blocklist";
        case BlockingList::ExternalBlocklist: return "External Blocklist";
        case BlockingList::None: break;
    }
    return "";
}

}  // namespace sv
