// The dashboard's notices: the listeners that are not listening, the blocklist sources that
// keep failing, and the query log's trouble. None while all is well, so the dashboard then looks as it always does.
#pragma once

#include <string>
#include <vector>

#include "core/text.h"
#include "querylog/query_log_status.h"
#include "state/blocklist_sources.h"
#include "state/listener_states.h"

namespace sv {

struct Notice {
    std::string level;  // the Bootstrap alert it is shown as: "danger" or "warning"
    std::string title;  // shown in bold before the text
    std::string text;
    bool linksToSources = false;  // ends with a link to the blocklist sources page
};

// A source counts as failing for long once its failures began more than this long ago.
inline constexpr std::chrono::hours kSourceFailingLong{48};

// One red notice for each listener whose start failed.
std::vector<Notice> listenerNotices(const std::vector<ListenerState>& listeners);

// When every source's last attempt failed: one red notice with the first error. Otherwise a
// yellow one for each source that has failed for longer than kSourceFailingLong.
std::vector<Notice> sourceNotices(const std::vector<BlocklistSource>& sources, TimePoint now);

// A yellow notice while logging is paused (with the reason) or once rows were dropped, and a red
// one when a damaged file was kept aside at start.
std::vector<Notice> queryLogNotices(const QueryLogState& state);

}  // namespace sv
