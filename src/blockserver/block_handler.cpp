// Counting, recording and answering one blocked request.
#include "blockserver/block_handler.h"

#include <string_view>

#include "assets/assets.h"
#include "assets/static_body.h"
#include "blockserver/placeholders.h"
#include "core/host_port.h"
#include "core/log.h"
#include "http/redirect.h"

namespace sv {

namespace {

// Sets status 200 before the body is sent.
void respond(http::Response& res, std::string_view traceMessage, std::string_view contentType,
             std::string_view body) {
    log::trace(traceMessage);
    res.status = 200;
    sendStaticBody(res, contentType, body);
}

// The counter is a pointer to a member, so one constant table ties each ending to its counter and
// its responder without any BlockCounters instance.
struct Kind {
    std::string_view ending;
    Counter BlockCounters::*counter;
    void (*responder)(http::Response&);
};

// Endings compared exactly, with case.
constexpr Kind kinds[] = {
    {".js", &BlockCounters::js, processJS},       {".css", &BlockCounters::css, processCSS},
    {".gif", &BlockCounters::gif, processGIF},    {".png", &BlockCounters::png, processPNG},
    {".jpg", &BlockCounters::jpg, processJPG},    {".jpeg", &BlockCounters::jpg, processJPG},
    {".swf", &BlockCounters::swf, processSWF},    {".ico", &BlockCounters::ico, processICO},
    {".htm", &BlockCounters::html, processLogo},  {".html", &BlockCounters::html, processLogo},
};
constexpr Kind unknownKind{"", &BlockCounters::unknown, processLogo};

// Compares the text from the last dot onward, case included. "/ad/banner.JPG" gives ".JPG", which
// matches nothing, so it is counted as unknown and answered with the logo. "/a.b/c" gives ".b/c",
// also unknown.
const Kind& kindOf(std::string_view path) {
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return unknownKind;
    std::string_view ending = path.substr(dot);
    for (const Kind& kind : kinds)
        if (kind.ending == ending) return kind;
    return unknownKind;
}

// With no '?', find gives npos and the whole string is kept.
std::string_view cutAtQuestionMark(std::string_view s) { return s.substr(0, s.find('?')); }

// The first value of a request header, "" when there is none; a view, not a copy.
std::string_view firstValue(const http::Request& req, std::string_view name) {
    auto it = req.headers.lower_bound(name);
    if (it == req.headers.end() || req.headers.key_comp()(name, it->first)) return {};
    return it->second;
}

}  // namespace

BlockCounters::BlockCounters(Stats& stats)
    : requests(stats, "block.server.requests"), js(stats, "block.server.js"), css(stats, "block.server.css"),
      gif(stats, "block.server.gif"), png(stats, "block.server.png"), jpg(stats, "block.server.jpg"),
      swf(stats, "block.server.swf"), ico(stats, "block.server.ico"), html(stats, "block.server.html"),
      unknown(stats, "block.server.unknown") {}

void processJS(http::Response& res) {
    respond(res, "Blockserv js request", "application/javascript", placeholderScript);
}
void processCSS(http::Response& res) { respond(res, "Blockserv css request", "text/css", placeholderScript); }
void processGIF(http::Response& res) { respond(res, "Blockserv gif request", "image/gif", placeholderGIF); }
void processPNG(http::Response& res) { respond(res, "Blockserv png request", "image/png", placeholderPNG); }
void processJPG(http::Response& res) { respond(res, "Blockserv jpg request", "image/jpeg", placeholderJPG); }
void processSWF(http::Response& res) {
    respond(res, "Blockserv flash request", "application/x-shockwave-flash", placeholderSWF);
}
void processICO(http::Response& res) { respond(res, "Blockserv ico request", "image/x-icon", placeholderICO); }
void processLogo(http::Response& res) {
    // 2592000 seconds is 30 days.
    res.addHeader("Cache-Control", "max-age=2592000");
    respond(res, "Blockserv png request", "image/png", logoPNG());
}

std::string requestRecordText(const http::Request& req, bool showQuerystring) {
    std::string_view referrer = firstValue(req, "Referer");
    if (referrer.empty()) referrer = "-";
    std::string_view host = firstValue(req, "Host");
    std::string text;
    text.reserve(referrer.size() + host.size() + req.target.size() + 10);
    if (showQuerystring) {
        text.append(referrer).append(" http://").append(host).append(req.path);
        if (std::string_view query = req.query(); !query.empty()) text.append("?").append(query);
    } else {
        text.append(cutAtQuestionMark(referrer)).append(" http://").append(host).append(cutAtQuestionMark(req.path));
    }
    return text;
}

// The address is passed through unmapIPv4 first. An address still holding ':' is bracketed, so
// "::1" on port 5000 gives "[::1]:5000".
std::string requestSource(const http::Request& req) {
    std::string_view address = unmapIPv4(req.remoteAddress);
    std::string source;
    if (address.find(':') != std::string_view::npos) source.append("[").append(address).append("]");
    else source.append(address);
    return source.append(":").append(std::to_string(req.remotePort));
}

// The total is counted and the request recorded before the kind is found, so every request is
// counted once in total and once under exactly one kind, the unknown kind included.
void dummyIndexHandler(const BlockServerContext& ctx, BlockCounters& counters, const http::Request& req,
                       http::Response& res) {
    counters.requests.Increment();
    bool showQuerystring = ctx.settings.ShowRequestQuerystring.load(std::memory_order_relaxed);
    ctx.histories.requestHistory.Add(newHistoryItem(0, requestRecordText(req, showQuerystring), requestSource(req), ""));
    const Kind& kind = kindOf(req.path);
    (counters.*kind.counter).Increment();
    kind.responder(res);
}

}  // namespace sv
