// The dashboard's live figures as JSON (/api/summary) and the server's figures in the Prometheus
// text exposition format (/metrics). Plain functions of the shared objects: no HTTP here.
#pragma once

#include <string>

#include "core/text.h"

namespace sv {

struct AdminContext;

// True once local names are defined (or have answered since the start): the dashboard, the
// summary and the metrics then show the local answers; before, they read as they always did.
bool localNamesInUse(const AdminContext& c);

// Counters, the share blocked since local midnight, the per-minute series of the last 24 hours
// and the three top lists.
std::string summaryJson(const AdminContext& c, TimePoint now);

// "text/plain; version=0.0.4; charset=utf-8"
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
std::string metricsText(const AdminContext& c);

}  // namespace sv
