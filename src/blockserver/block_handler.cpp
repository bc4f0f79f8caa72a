// Counting, recording and answering one blocked request.
#include "blockserver/block_handler.h"

#include <string_view>

#include "assets/assets.h"
#include "assets/static_body.h"
#include "blockserver/placeholders.h"
#include "core/log.h"
#include "http/redirect.h"

namespace sv {

namespace {

void respond(http::Response& res, std::string_view traceMessage, std::string_view contentType,
             std::string_view body) {
    log::trace(traceMessage);
    res.status = 200;
    sendStaticBody(res, contentType, body);
}

struct Kind {
    std::string_view ending;
    std::string_view counter;
    void (*responder)(http::Response&);
};

// Endings compared exactly, with case.
constexpr Kind kinds[] = {
    {".js", "block.server.js", processJS},       {".css", "block.server.css", processCSS},
    {".gif", "block.server.gif", processGIF},    {".png", "block.server.png", processPNG},
    {".jpg", "block.server.jpg", processJPG},    {".jpeg", "block.server.jpg", processJPG},
    {".swf", "block.server.swf", processSWF},    {".ico", "block.server.ico", processICO},
    {".htm", "block.server.html", processLogo},  {".html", "block.server.html", processLogo},
};
constexpr Kind unknownKind{"", "block.server.unknown", processLogo};

const Kind& kindOf(std::string_view path) {
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return unknownKind;
    std::string_view ending = path.substr(dot);
    for (const Kind& kind : kinds)
        if (kind.ending == ending) return kind;
    return unknownKind;
}

std::string_view cutAtQuestionMark(std::string_view s) { return s.substr(0, s.find('?')); }

// The first value of a request header, "" when there is none; a view, not a copy.
std::string_view firstValue(const http::Request& req, std::string_view name) {
    auto it = req.headers.lower_bound(name);
    if (it == req.headers.end() || req.headers.key_comp()(name, it->first)) return {};
    return it->second;
}

}  // namespace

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
    res.set_header("Cache-Control", "max-age=2592000");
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
        if (std::string_view query = requestQuery(req); !query.empty()) text.append("?").append(query);
    } else {
        text.append(cutAtQuestionMark(referrer)).append(" http://").append(host).append(cutAtQuestionMark(req.path));
    }
    return text;
}

std::string requestSource(const http::Request& req) {
    std::string_view address = req.remote_addr;
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; show them as plain IPv4.
    constexpr std::string_view mapped = "::ffff:";
    if (address.substr(0, mapped.size()) == mapped && address.find('.') != std::string_view::npos)
        address.remove_prefix(mapped.size());
    std::string source;
    if (address.find(':') != std::string_view::npos) source.append("[").append(address).append("]");
    else source.append(address);
    return source.append(":").append(std::to_string(req.remote_port));
}

void dummyIndexHandler(const BlockServerContext& ctx, const http::Request& req, http::Response& res) {
    ctx.stats.Increment("block.server.requests");
    bool showQuerystring = ctx.settings.ShowRequestQuerystring.load(std::memory_order_relaxed);
    ctx.histories.requestHistory.Add(newHistoryItem(0, requestRecordText(req, showQuerystring), requestSource(req), ""));
    const Kind& kind = kindOf(req.path);
    ctx.stats.Increment(kind.counter);
    kind.responder(res);
}

}  // namespace sv
