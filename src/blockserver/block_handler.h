// The block server's answer to every request outside "/assets/": count it, record it in the
// request history, and send the placeholder its path ending asks for.
#pragma once

#include "http/message.h"

#include <string>

#include "activity/history.h"
#include "activity/stats.h"
#include "state/listener_states.h"
#include "state/settings.h"

namespace sv {

// The shared objects the block server feeds; they outlive it.
struct BlockServerContext {
    const Settings& settings;
    Stats& stats;
    Histories& histories;
    ListenerStates* listeners = nullptr;  // told whether the port could be opened
};

// The block server's counters, each name resolved once per server rather than per request.
struct BlockCounters {
    explicit BlockCounters(Stats& stats);
    Counter requests, js, css, gif, png, jpg, swf, ico, html, unknown;
};

void dummyIndexHandler(const BlockServerContext& ctx, BlockCounters& counters, const http::Request& req,
                       http::Response& res);

// The responders: each logs its trace line and writes one placeholder with status 200.
void processJS(http::Response& res);
void processCSS(http::Response& res);
void processGIF(http::Response& res);
void processPNG(http::Response& res);
void processJPG(http::Response& res);
void processSWF(http::Response& res);
void processICO(http::Response& res);
void processLogo(http::Response& res);

// The `domain` of the request's history item: the referrer (or "-"), a blank and the requested
// address, with or without the query strings.
std::string requestRecordText(const http::Request& req, bool showQuerystring);

// The client as "address:port", an IPv6 address in square brackets.
std::string requestSource(const http::Request& req);

}  // namespace sv
