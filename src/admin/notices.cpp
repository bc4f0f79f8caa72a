// The dashboard's notices, from the listener states, the blocklist sources and the query log.
#include "admin/notices.h"

#include <algorithm>

#include "admin/figures.h"

namespace sv {
namespace {

// A source counts as failing exactly when it carries a last error. Both the all-failed test and
// the per-source loop below use this test.
bool failing(const BlocklistSource& s) { return !s.lastError.empty(); }

// The error with the source's URL in front, unless the error names it already.
std::string sourceError(const BlocklistSource& s) {
    // If the error text already contains the source's URL anywhere, it is returned unchanged, so
    // the URL is never shown twice.
    if (s.lastError.find(s.url) != std::string::npos) return s.lastError;
    return s.url + ": " + s.lastError;
}

// Reads the stored count as seconds since TimePoint's clock epoch. A stored value of 0 is filtered
// out by the caller before it gets here.
TimePoint fromSeconds(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

}  // namespace

// Gives one danger notice per failed listener, in the order given. The text starts with "is not
// listening:" so that it reads on from the bold title.
std::vector<Notice> listenerNotices(const std::vector<ListenerState>& listeners) {
    std::vector<Notice> out;
    for (const ListenerState& l : listeners) {
        if (l.failed) out.push_back(Notice{"danger", std::string(l.title), "is not listening: " + l.error, false});
    }
    return out;
}

std::vector<Notice> sourceNotices(const std::vector<BlocklistSource>& sources, TimePoint now) {
    std::vector<Notice> out;
    // An empty list must return here, because all_of is true on an empty range and would otherwise
    // raise the "every source failed" notice.
    if (sources.empty()) return out;
    // When all sources fail, a single danger notice quoting only the first source's error replaces
    // the per-source warnings. The early return keeps those warnings from appearing as well.
    if (std::all_of(sources.begin(), sources.end(), failing)) {
        out.push_back(Notice{"danger", "Every blocklist source failed at the last update.",
                             "The blocklist is not being refreshed. First error: " + sourceError(sources.front()),
                             true});
        return out;
    }
    for (const BlocklistSource& s : sources) {
        if (!failing(s)) continue;
        // Failing since its first failure; a source listed before that was kept: since its last success.
        int64_t since = s.failingSince != 0 ? s.failingSince : s.lastSuccess;
        // Sources with neither timestamp are skipped. The limit is strict: failing for 49 hours
        // warns, failing for exactly 48 hours does not.
        if (since == 0 || now - fromSeconds(since) <= kSourceFailingLong) continue;
        out.push_back(Notice{"warning", "A blocklist source has failed for more than two days.",
                             "Failing since " + formatDisplayTime(fromSeconds(since)) + ": " + sourceError(s), true});
    }
    return out;
}

std::vector<Notice> queryLogNotices(const QueryLogState& state) {
    std::vector<Notice> out;
    if (!state.damaged.empty()) out.push_back(Notice{"danger", "The query log file was damaged.", state.damaged, false});
    std::string dropped = comma(state.rowsDropped) + (state.rowsDropped == 1 ? " row" : " rows") +
                          " not kept since the start.";
    if (state.kind == QueryLogState::Kind::Paused) {
        out.push_back(Notice{"warning", "Query logging is paused.",
                             "Reason: " + state.pauseReason + ". It resumes on its own; DNS is not affected. " + dropped, false});
    } else if (state.rowsDropped > 0) {
        out.push_back(Notice{"warning", "The query log dropped rows.",
                             dropped + " DNS answers were not held up for them.", false});
    }
    return out;
}

}  // namespace sv
