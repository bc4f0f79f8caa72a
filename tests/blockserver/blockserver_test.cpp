// The block server on a free loopback port, driven by raw HTTP requests and curl.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assets/assets.h"
#include "assets/raw_http.h"
#include "blockserver/block_router.h"
#include "blockserver/block_server.h"
#include "blockserver/placeholders.h"
#include "core/file.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sv {
namespace {

using namespace std::chrono_literals;

// Each placeholder request bumps exactly one of these kind counters, so their sum must always
// equal block.server.requests; kindTotal relies on that.
constexpr const char* kindCounters[] = {
    "block.server.js",  "block.server.css", "block.server.gif", "block.server.png",  "block.server.jpg",
    "block.server.swf", "block.server.ico", "block.server.html", "block.server.unknown",
};

// Runs one BlockServer on its own thread, built from fixture-owned Settings, Stats and Histories,
// so tests can read counters and history directly and can change settings between requests.
class BlockServerTest : public ::testing::Test {
protected:
    // Histories are prepared before any test builds a server context from them.
    void SetUp() override { initializeHistory(histories, 50); }
    // Runs even when a test's assertion returned early, so the server thread is joined before the
    // fixture members it uses are destroyed; a still-joinable std::thread would call
    // std::terminate on destruction.
    void TearDown() override { stopServer(); }

    void startServer(std::string listen = "127.0.0.1:0", BlockServerOptions options = blockServerLimits()) {
        server = std::make_unique<BlockServer>(BlockServerContext{settings, stats, histories}, std::move(listen),
                                               options);
        // startBlockServer keeps serving until stop(), so it needs its own thread; stopServer's
        // join waits for it to return.
        thread = std::thread([this] { server->startBlockServer(); });
        // Waits up to 10 seconds for the listening socket; port() is not meaningful before this.
        ASSERT_TRUE(server->waitUntilListening(10s));
        port = server->port();
        ASSERT_GT(port, 0);
    }
    // Does nothing when no server was started. The order matters: stop makes startBlockServer
    // return, join waits for that, and only then is the server destroyed, since the thread still
    // uses it until it returns.
    void stopServer() {
        if (!server) return;
        server->stop();
        thread.join();
        server.reset();
    }
    // Sums every kind counter; compared with the request count, it proves no request was counted
    // under two kinds or under none.
    int64_t kindTotal() {
        int64_t total = 0;
        for (const char* c : kindCounters) total += stats.Get(c);
        return total;
    }

    Settings settings;
    Stats stats;
    Histories histories;
    std::unique_ptr<BlockServer> server;
    std::thread thread;
    // Stays 0 until startServer reads the chosen port.
    int port = 0;
};

// Checks, for each path, the status, type, body and caching header, plus the counter and trace
// line it produces. Known endings get their own placeholder. ".html", ".htm" and every unmatched
// path get the logo PNG with a caching header instead.
TEST_F(BlockServerTest, EveryPathGetsThePlaceholderOfItsEndingAndIsCountedByKind) {
    testing::LogCapture trace;
    startServer();
    const std::string logo(logoPNG());
    const std::string script(placeholderScript);
    struct Case {
        const char* path;
        const char* counter;
        const char* contentType;
        std::string body;
        bool logoCaching;
        // Left null when a case does not check the trace, such as the second ".jpg" spelling.
        const char* traceLine = nullptr;
    } cases[] = {
        {"/ads/banner.gif", "block.server.gif", "image/gif", std::string(placeholderGIF), false, "Blockserv gif request"},
        {"/track.js?id=7", "block.server.js", "application/javascript", script, false, "Blockserv js request"},
        {"/style.css", "block.server.css", "text/css", script, false, "Blockserv css request"},
        {"/pixel.png", "block.server.png", "image/png", std::string(placeholderPNG), false, "Blockserv png request"},
        {"/img.jpeg", "block.server.jpg", "image/jpeg", std::string(placeholderJPG), false, "Blockserv jpg request"},
        {"/img.jpg", "block.server.jpg", "image/jpeg", std::string(placeholderJPG), false},
        {"/movie.swf", "block.server.swf", "application/x-shockwave-flash", std::string(placeholderSWF), false, "Blockserv flash request"},
        {"/favicon.ico", "block.server.ico", "image/x-icon", std::string(placeholderICO), false, "Blockserv ico request"},
        {"/index.html", "block.server.html", "image/png", logo, true, "Blockserv png request"},
        {"/frame.htm", "block.server.html", "image/png", logo, true},
        {"/", "block.server.unknown", "image/png", logo, true},
        {"/page.php", "block.server.unknown", "image/png", logo, true},
        {"/x.JPG", "block.server.unknown", "image/png", logo, true},  // endings compared with case
        {"/a.b/c", "block.server.unknown", "image/png", logo, true},  // ending ".b/c"
        {"/dir/", "block.server.unknown", "image/png", logo, true},
        {"/ads/%62anner.gif", "block.server.gif", "image/gif", std::string(placeholderGIF), false},  // decoded
    };
    // Counts requests sent so far; after each one, both the total counter and the sum of kind
    // counters must equal it.
    int64_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int64_t before = stats.Get(c.counter);
        // Drains trace lines from earlier requests, so the check below sees only this request's
        // lines.
        trace.take(Level::Trace);
        // Clients that accept compression get the constant bytes too.
        auto r = svtest::request(port, "GET", c.path, "Host: ads.test\r\nAccept-Encoding: gzip, deflate, br\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), c.contentType);
        EXPECT_FALSE(r.has("Content-Encoding"));
        // Compared with == so that a mismatch prints the body size rather than the binary bytes.
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
        EXPECT_EQ(r.has("Cache-Control"), c.logoCaching);
        if (c.logoCaching) {
            // 2592000 seconds is 30 days (30 × 86400).
            EXPECT_EQ(r.header("Cache-Control"), "max-age=2592000");
        }
        EXPECT_EQ(stats.Get(c.counter), before + 1);
        EXPECT_EQ(stats.Get("block.server.requests"), ++requests);
        EXPECT_EQ(kindTotal(), requests);
        if (c.traceLine) {
            EXPECT_EQ(trace.take(Level::Trace), std::vector<std::string>{c.traceLine});
        }
    }
    // Each placeholder request adds exactly one history item.
    EXPECT_EQ(histories.requestHistory.Count(), requests);
}

// Pins each placeholder's exact size and checks that its body starts with its format's signature
// bytes.
TEST_F(BlockServerTest, PlaceholderBodiesAreTheFixedFiles) {
    EXPECT_EQ(placeholderGIF.size(), 42u);
    EXPECT_EQ(placeholderPNG.size(), 95u);
    EXPECT_EQ(placeholderJPG.size(), 285u);
    EXPECT_EQ(placeholderSWF.size(), 25u);
    EXPECT_EQ(placeholderICO.size(), 70u);
    EXPECT_EQ(placeholderScript.size(), 48u);
    EXPECT_EQ(placeholderGIF.substr(0, 6), "GIF89a");
    // The PNG signature starts with a non-ASCII byte, so only the three letters after it are
    // compared here.
    EXPECT_EQ(placeholderPNG.substr(1, 3), "PNG");
    EXPECT_EQ(placeholderJPG.substr(6, 4), "JFIF");
    EXPECT_EQ(placeholderSWF.substr(0, 3), "FWS");
    EXPECT_EQ(placeholderICO.substr(0, 4), std::string_view("\0\0\1\0", 4));
    // The logo: a 32x32 PNG of 8-bit RGBA.
    std::string_view logo = logoPNG();
    // A PNG's first chunk ends at byte 33: an 8-byte signature, a 4-byte length, a 4-byte type, 13
    // data bytes and a 4-byte CRC. The logo must be longer than that.
    ASSERT_GT(logo.size(), 33u);
    EXPECT_EQ(logo.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // Offset 16 is past the signature, the chunk length and the chunk type. Width and height
    // follow there as big-endian 32-bit values, then the bit depth and colour type bytes.
    EXPECT_EQ(logo.substr(16, 10), std::string_view("\0\0\0\x20\0\0\0\x20\x08\x06", 10));
}

// Each placeholder request is recorded as "referrer url", with "-" when the Referer header is
// absent or empty. The path is percent-decoded while the query stays raw. The query is kept only
// when ShowRequestQuerystring is on, and a decoded "?" in the path also cuts the text when it is
// off.
TEST_F(BlockServerTest, RequestsAreRecordedWithReferrerAddressAndSource) {
    startServer();
    struct Case {
        bool showQuerystring;
        const char* target;
        std::string headers;
        const char* record;
    } cases[] = {
        {false, "/ads/banner.gif", "Host: ads.test\r\n", "- http://ads.test/ads/banner.gif"},
        {false, "/track.js?id=7", "Host: ads.test\r\nReferer: http://news.test/a?b=1\r\n",
         "http://news.test/a http://ads.test/track.js"},
        {true, "/track.js?id=7", "Host: ads.test\r\nReferer: http://news.test/a?b=1\r\n",
         "http://news.test/a?b=1 http://ads.test/track.js?id=7"},
        {true, "/a%20b.gif?q=%41+b", "Host: ads.test:8080\r\n", "- http://ads.test:8080/a b.gif?q=%41+b"},
        {false, "/a%3Fb.gif?q=1", "Host: ads.test\r\n", "- http://ads.test/a"},  // decoded "?" cuts too
        {true, "/plain.gif", "Host: ads.test\r\nReferer: \r\n", "- http://ads.test/plain.gif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The setting is changed on the running server between requests, and the next request's
        // record must follow it.
        settings.ShowRequestQuerystring = c.showQuerystring;
        auto r = svtest::request(port, "GET", c.target, c.headers);
        EXPECT_EQ(r.status, 200);
        auto items = histories.requestHistory.List();
        ASSERT_FALSE(items.empty());
        // front() must be this request's record, so the history lists newest first.
        auto item = std::dynamic_pointer_cast<const HistoryItem>(items.front());
        ASSERT_TRUE(item);
        EXPECT_EQ(item->domain, c.record);
        EXPECT_EQ(item->id, 0);
        EXPECT_EQ(item->note, "");
        // The source is the client's address and port as seen by the server.
        EXPECT_TRUE(item->source.starts_with("127.0.0.1:")) << item->source;
        EXPECT_NE(item->source, "127.0.0.1:" + std::to_string(port));  // the client's port, not ours
    }
}

// IPv6 addresses are bracketed before ":port". An IPv4-mapped IPv6 address is reduced to its
// dotted IPv4 form.
TEST(BlockRequestSource, AddressAndPortWithIPv6InBrackets) {
    struct Case {
        const char* address;
        int port;
        const char* source;
    } cases[] = {
        {"192.168.1.20", 50123, "192.168.1.20:50123"},
        {"::1", 4000, "[::1]:4000"},
        {"fe80::1", 53, "[fe80::1]:53"},
        {"::ffff:10.0.0.7", 61000, "10.0.0.7:61000"},  // IPv4 client on a dual-stack socket
    };
    for (const auto& c : cases) {
        http::Request req;
        req.remoteAddress = c.address;
        req.remotePort = c.port;
        EXPECT_EQ(requestSource(req), c.source);
    }
}

// Any method on an unclean path gets a 301 to the cleaned path, keeping the query. Doubled slashes
// and "." and ".." segments are collapsed, and a trailing slash is kept only where the request had
// one ("/x/./" but "/a/b/.."). Percent-escapes stay encoded in Location, so "%3F" never becomes a
// query; lower-case escapes come back upper-case, as in "%0d" to "%0D".
TEST_F(BlockServerTest, RouterRedirectsUncleanPathsAndTheBareAssetsFolder) {
    startServer();
    struct Case {
        const char* method;
        const char* target;
        const char* location;
    } cases[] = {
        {"GET", "/assets", "/assets/"},
        {"GET", "/assets?v=1", "/assets/?v=1"},
        {"POST", "/assets", "/assets/"},
        {"GET", "//ads//banner.gif", "/ads/banner.gif"},
        {"GET", "/a/./b.gif?q=1&r=2", "/a/b.gif?q=1&r=2"},
        {"HEAD", "/a/../b.js", "/b.js"},
        {"GET", "/assets/stylesheets/../images/favicon.ico", "/assets/images/favicon.ico"},
        {"GET", "/a/b/..", "/a"},
        {"GET", "/x/./", "/x/"},
        {"DELETE", "/a%20b/../c%3F.gif", "/c%3F.gif"},
        // Decoded line breaks stay encoded: no header can be smuggled into the answer.
        {"GET", "//x%0d%0aSet-Cookie:%20a=b", "/x%0D%0ASet-Cookie:%20a=b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = svtest::request(port, c.method, c.target);
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.header("Location"), c.location);
        // None of the redirects may carry a Set-Cookie header of any kind.
        EXPECT_FALSE(r.has("Set-Cookie"));
    }
    EXPECT_EQ(stats.Get("block.server.requests"), 0);  // redirects are the router's, not counted
    // The router's redirects add nothing to the request history either.
    EXPECT_EQ(histories.requestHistory.Count(), 0);
}

// Every listed method gets the GIF placeholder. A request with a body must have that body
// consumed, so that a following request on the same connection is parsed from its own first line.
TEST_F(BlockServerTest, EveryMethodIsAnsweredAliveAndBodiesAreReadOffTheConnection) {
    startServer();
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
        SCOPED_TRACE(method);
        // A range is not honoured: the answer is always the whole placeholder.
        auto r = svtest::request(port, method, "/beacon.gif", "Host: ads.test\r\nRange: bytes=0-3\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "image/gif");
        // HEAD answers carry the headers but no body, so only the other methods' bodies are
        // compared.
        if (std::string_view(method) != "HEAD") {
            EXPECT_TRUE(r.body == placeholderGIF);
        }
    }
    // A beacon with a body, then another request on the same connection.
    int fd = svtest::connectLoopback(port);
    // Content-Length 11 is the length of "hello=world".
    std::string post = "POST /collect.gif HTTP/1.1\r\nHost: t.test\r\nContent-Length: 11\r\n"
                       "Content-Type: text/plain\r\n\r\nhello=world";
    ::send(fd, post.data(), post.size(), MSG_NOSIGNAL);
    auto first = svtest::readOneResponse(fd);
    std::string get = "GET /next.js HTTP/1.1\r\nHost: t.test\r\n\r\n";
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    // This succeeds only if the server read all 11 body bytes and kept the connection open after
    // the first answer.
    auto second = svtest::readOneResponse(fd);
    ::close(fd);
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.body == placeholderGIF);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, placeholderScript);
    // 10 requests in all: 8 from the method loop, plus the POST and the GET. The GIF count is 8 +
    // 1, and the GIF placeholder is served for every method.
    EXPECT_EQ(stats.Get("block.server.requests"), 10);
    EXPECT_EQ(stats.Get("block.server.gif"), 9);
    EXPECT_EQ(stats.Get("block.server.js"), 1);
}

// Asset paths are answered with the stored asset. The trace shows the path without its query, and
// nothing is counted or recorded. An If-None-Match equal to the asset's digest gives 304 even with
// a query, and an unknown asset path gets an empty 200 text/html answer.
TEST_F(BlockServerTest, AssetRouteIsServedWithoutCountingOrRecording) {
    testing::LogCapture trace;
    startServer();
    auto icon = svtest::request(port, "GET", "/assets/images/favicon.ico?x=%41");
    EXPECT_EQ(trace.take(Level::Trace), std::vector<std::string>{"Blockserv asset request: /assets/images/favicon.ico"});
    EXPECT_EQ(icon.status, 200);
    EXPECT_TRUE(icon.has("Content-Type"));
    EXPECT_EQ(icon.header("Content-Type"), "");  // no icon rule on this server
    // The body equals the asset's stored data byte for byte under gzip, so the data is sent as
    // stored, not recompressed.
    EXPECT_EQ(icon.header("Content-Encoding"), "gzip");
    EXPECT_TRUE(icon.body == Asset("/assets/images/favicon.ico").data);

    const AssetEntry& css = Asset("/assets/stylesheets/main.css");
    auto fresh = svtest::request(port, "GET", "/assets/stylesheets/main.css?v=2",
                                 "Host: ads.test\r\nIf-None-Match: " + std::string(css.digest) + "\r\n");
    EXPECT_EQ(fresh.status, 304);
    EXPECT_EQ(fresh.body, "");
    auto missing = svtest::request(port, "GET", "/assets/nothing.here");
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.header("Content-Type"), "text/html");
    EXPECT_EQ(missing.body, "");

    EXPECT_EQ(stats.Get("block.server.requests"), 0);
    EXPECT_EQ(histories.requestHistory.Count(), 0);

    // A real client that decompresses gets the library's file byte for byte.
    testing::TempDir dir;
    // curl --compressed decodes the gzip body, so the saved file must equal the library file in
    // the source tree.
    std::string out = dir.file("jquery.min.js");
    std::string command = "curl -s --compressed -o " + out + " http://127.0.0.1:" + std::to_string(port) +
                          "/assets/javascripts/jquery.min.js";
    // std::system returns 0 only when curl ran and exited successfully; -s only silences progress
    // output.
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto served = readFile(out);
    auto original = readFile(std::string(SV_SOURCE_DIR) + "/node_modules/jquery/dist/jquery.min.js");
    ASSERT_FALSE(served.error);
    ASSERT_FALSE(original.error);
    EXPECT_TRUE(served.value == original.value) << served.value.size() << " vs " << original.value.size();
}

// With a single worker and 1-second head and keep-alive deadlines, two silent connections and one
// stalled half-request must not stop a new request from being answered.
TEST_F(BlockServerTest, IdleAndSlowClientsDoNotHoldTheWorkers) {
    BlockServerOptions options = blockServerLimits();
    options.threads = 1;
    options.headDeadline = 1s;
    options.keepAliveTimeout = 1s;
    startServer("127.0.0.1:0", options);
    // One silent connection per worker, and one that sends half a request and stops.
    std::vector<int> idle;
    for (int i = 0; i < 2; ++i) idle.push_back(svtest::connectLoopback(port));
    int slow = svtest::connectLoopback(port);
    ::send(slow, "GET /slow.gif HTTP/1.1\r\nHo", 26, MSG_NOSIGNAL);
    // This answer can arrive only if the single worker is not held by the three open connections
    // above.
    auto r = svtest::request(port, "GET", "/after.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, placeholderScript);
    for (int fd : idle) ::close(fd);
    ::close(slow);
}

TEST_F(BlockServerTest, LogsStartBeforeListeningAndACriticalLineWhenThePortIsTaken) {
    testing::LogCapture log;

    // Hold a port, then ask the block server for it.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and the kernel assigns a port at bind, which getsockname
    // then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    // sin_port is in network byte order, hence ntohs.
    std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    ListenerStates states;
    // Built directly, without a thread or custom options; startBlockServer returns at once because
    // binding fails.
    BlockServer taken(BlockServerContext{settings, stats, histories, &states}, listen);
    taken.startBlockServer();  // returns: the port cannot be opened
    // A zero wait only reports the current state, which must be "not listening".
    EXPECT_FALSE(taken.waitUntilListening(0ms));
    ::close(holder);
    // This test program holds the port itself.
    const std::string takenLine =
        "listen tcp " + listen + ": bind: port " + listen.substr(10) + " is in use by another listener of this program";
    const ListenerState state = states.List()[static_cast<size_t>(Listener::BlockServer)];
    EXPECT_TRUE(state.failed);
    EXPECT_FALSE(state.listening);
    EXPECT_EQ(state.error, takenLine);

    // An address with no port is the second failure: it must also log a critical line.
    BlockServer bad(BlockServerContext{settings, stats, histories, &states}, "127.0.0.1");
    bad.startBlockServer();

    // lines() returns everything captured since the capture began, in order. Each start logs
    // "Block Server Started" at Info before trying to listen, then the critical error.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::make_pair(Level::Info, std::string("Block Server Started")));
    EXPECT_EQ(lines[1].first, Level::Critical);
    EXPECT_EQ(lines[1].second, takenLine);
    EXPECT_EQ(lines[2], std::make_pair(Level::Info, std::string("Block Server Started")));
    EXPECT_EQ(lines[3], std::make_pair(Level::Critical,
                                       std::string("listen tcp 127.0.0.1: address 127.0.0.1: missing port in address")));
}

}  // namespace
}  // namespace sv
