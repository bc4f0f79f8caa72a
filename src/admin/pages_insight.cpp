// The dashboard's live data and the metrics scrape: figures rendered by insight_figures.cpp.
#include "admin/admin.h"
#include "admin/handlers.h"
#include "admin/insight_figures.h"
#include "admin/listener_figures.h"
#include "http/message.h"

namespace sv {

void handleApiSummary(const PageContext& pc, const http::Request&, http::Response& res) {
    // no-store makes each dashboard poll fetch fresh figures.
    res.addHeader("Cache-Control", "no-store");
    res.setContent(summaryJson(pc.ctx, Clock::now()), "application/json");
}

void handleMetrics(const PageContext& pc, const http::Request&, http::Response& res) {
    res.addHeader("Cache-Control", "no-store");
    std::string text = metricsText(pc.ctx);
    // Listener metrics are appended only when a listener registry is present.
    if (pc.ctx.listeners) text += listenerMetricsText(pc.ctx.listeners->List());
    res.setContent(text, kMetricsContentType);
}

}  // namespace sv
