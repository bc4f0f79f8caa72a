// The block server's answer to every request outside "/assets/": count it, record it in the
// request history, and send the placeholder its path ending asks for.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "activity/history.h"
#include "activity/stats.h"
#include "state/settings.h"

namespace sv {

// The shared objects the block server feeds; they outlive it.
struct BlockServerContext {
    const Settings& settings;
    Stats& stats;
    Histories& histories;
};

void dummyIndexHandler(const BlockServerContext& ctx, const httplib::Request& req, httplib::Response& res);

// The responders: each logs its trace line and writes one placeholder with status 200.
void processJS(httplib::Response& res);
void processCSS(httplib::Response& res);
void processGIF(httplib::Response& res);
void processPNG(httplib::Response& res);
void processJPG(httplib::Response& res);
void processSWF(httplib::Response& res);
void processICO(httplib::Response& res);
void processLogo(httplib::Response& res);

// The `domain` of the request's history item: the referrer (or "-"), a blank and the requested
// address, with or without the query strings.
std::string requestRecordText(const httplib::Request& req, bool showQuerystring);

// The client as "address:port", an IPv6 address in square brackets.
std::string requestSource(const httplib::Request& req);

}  // namespace sv
