// The HTTP server against clients that misbehave: a real server on a free loopback port, raw
// sockets that drip, flood, pipeline and hoard connections.
#include "http/server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assets/raw_http.h"

namespace sv {
namespace {

using namespace std::chrono_literals;

// Answers every request with its own path, so order can be checked.
class EchoServer {
public:
    explicit EchoServer(http::Limits limits)
        : server_(limits, http::answerAtOnce([](const http::Request& req, http::Response& res) {
              res.setContent(req.path, "text/plain");
          })) {
        Result<int> bound = server_.listen({"127.0.0.1", 0});
        EXPECT_FALSE(bound.error) << bound.error.message();
        port_ = bound.value;
        thread_ = std::thread([this] { server_.run(); });
    }
    ~EchoServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    http::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A client socket bound to a chosen loopback source address (127.0.0.2 is another client).
int connectFrom(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// True when the server has closed the connection (EOF or reset), waiting up to the socket's
// receive time-out.
bool closedByServer(int fd) {
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

// "closed" when the server ended the connection within `wait`, "open" when nothing came.
std::string readState(int fd, std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return "closed";
    return n < 0 ? "open" : "data";
}

TEST(HttpServer, ADrippingClientIsCutOffAtTheHeadDeadlineNotPerRead) {
    http::Limits limits;
    limits.headDeadline = 1s;
    EchoServer server(limits);
    int fd = svtest::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    // One byte every 100 ms would keep any per-read time-out happy for the 6 s the head takes.
    std::string head = "GET /drip HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
    auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (char c : head) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // The dripped head never got an answer, whether the cut showed while sending or after.
    std::string rest = svtest::readAll(fd);
    ::close(fd);
    EXPECT_TRUE(cut || rest.empty()) << rest;
    EXPECT_TRUE(rest.find("/drip") == std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    // Others are served meanwhile and after.
    EXPECT_EQ(svtest::request(server.port(), "GET", "/after").body, "/after");
}

TEST(HttpServer, OversizedHeadsAnd431AndLargeDeclaredBodies413AtOnce) {
    http::Limits limits;
    limits.maxHeaderBytes = 4096;
    limits.maxHeaderCount = 10;
    limits.maxBodyBytes = 1024;
    EchoServer server(limits);
    auto headers = [](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i) lines.append("X-H").append(std::to_string(i)).append(": v\r\n");
        return lines;
    };
    struct Case {
        std::string name;
        std::string request;  // sent as it is; nothing more follows
        int status;
    };
    const std::vector<Case> cases = {
        {"big header", "GET /a HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'b') + "\r\n\r\n", 431},
        {"long target", "GET /" + std::string(8000, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
        {"many headers", "GET /a HTTP/1.1\r\nHost: t\r\n" + headers(20) + "\r\n", 431},
        {"ten headers fit", "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers(8) + "\r\n",
         200},
        // The body is never sent: the answer must come without it.
        {"declared body", "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n", 413},
        {"body at the cap", "POST /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n" +
                                std::string(1024, 'x'),
         200},
        {"chunked past the cap", "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                                     std::string(2048, 'x') + "\r\n",
         413},
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = svtest::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, c.request);
        svtest::RawResponse r = svtest::readOneResponse(fd);
        ::close(fd);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(r.header("Connection"), "close");
        }
    }
}

TEST(HttpServer, PipelinedRequestsAreAllAnsweredInOrder) {
    EchoServer server(http::Limits{});
    std::string burst;
    for (int i = 0; i < 50; ++i) burst.append("GET /").append(std::to_string(i)).append(" HTTP/1.1\r\nHost: t\r\n\r\n");
    burst += "GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    std::vector<svtest::RawResponse> answers = svtest::exchange(server.port(), burst);
    ASSERT_EQ(answers.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(answers[i].body, std::string("/").append(std::to_string(i)));
    EXPECT_EQ(answers[50].body, "/last");
}

// The server writes the connection's fate and the length over what a handler set, adds a type
// for an untyped body, and keeps the handler's other headers in name order, values trimmed.
TEST(HttpServer, ResponseHeadsMergeTheServersHeadersIntoTheHandlers) {
    http::Limits limits;
    limits.keepAliveTimeout = 5s;
    limits.maxRequestsPerConnection = 100;
    http::Server server(limits, http::answerAtOnce([](const http::Request&, http::Response& res) {
        res.addHeader("X-A", "  1 ");
        res.addHeader("Connection", "upgrade");
        res.addHeader("content-length", "999");
        res.addHeader("keep-alive", "junk");
        res.addHeader("Accept-Ranges", "none");
        res.body = "abc";
    }));
    Result<int> bound = server.listen({"127.0.0.1", 0});
    ASSERT_FALSE(bound.error) << bound.error.message();
    std::thread loop([&] { server.run(); });
    int fd = svtest::connectLoopback(bound.value);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string got = svtest::readAll(fd);
    ::close(fd);
    server.stop();
    loop.join();
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\nConnection: upgrade\r\nContent-Length: 3\r\n"
              "Content-Type: text/plain\r\nKeep-Alive: timeout=5, max=100\r\nX-A: 1\r\n\r\nabc"
              "HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\nConnection: close\r\nContent-Length: 3\r\n"
              "Content-Type: text/plain\r\nkeep-alive: junk\r\nX-A: 1\r\n\r\nabc");
}

TEST(HttpServer, OneClientCannotTakeEveryConnection) {
    http::Limits limits;
    limits.maxConnectionsPerClient = 3;
    limits.maxConnections = 5;
    EchoServer server(limits);
    std::vector<int> hoarded;
    for (int i = 0; i < 3; ++i) hoarded.push_back(connectFrom("127.0.0.1", server.port()));
    // Make sure the three are admitted before the fourth arrives.
    for (int fd : hoarded) {
        ASSERT_TRUE(sendAll(fd, "GET /held HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_EQ(svtest::readOneResponse(fd).body, "/held");
    }
    int fourth = connectFrom("127.0.0.1", server.port());
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(closedByServer(fourth));
    ::close(fourth);

    // Another address is still served, up to the server's own bound. A full server makes room by
    // closing the connection that has waited longest for a request head: the first hoarded one.
    int other = connectFrom("127.0.0.2", server.port());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendAll(other, "GET /other HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(svtest::readOneResponse(other).body, "/other");
    int second = connectFrom("127.0.0.3", server.port());
    int third = connectFrom("127.0.0.4", server.port());
    ASSERT_TRUE(sendAll(third, "GET /third HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(svtest::readOneResponse(third).body, "/third");
    EXPECT_EQ(readState(hoarded.front(), 10s), "closed");
    ::close(hoarded.front());
    hoarded.erase(hoarded.begin());
    ::close(third);
    ::close(second);
    ::close(other);

    // A hoarded place comes back once its connection ends.
    ::close(hoarded.back());
    hoarded.pop_back();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(svtest::request(server.port(), "GET", "/again").body, "/again");
    for (int fd : hoarded) ::close(fd);
}

// Slow clients from many addresses fill the server's bound with heads that never end; a normal
// client is still answered, in the place of the slow connection that has waited longest.
TEST(HttpServer, SlowClientsFromManyAddressesCannotLockOthersOut) {
    http::Limits limits;
    limits.maxConnections = 12;
    limits.maxConnectionsPerClient = 4;
    limits.headDeadline = 60s;  // the slow heads stay for the whole test
    EchoServer server(limits);
    std::vector<int> slow;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        for (int i = 0; i < 4; ++i) {
            int fd = connectFrom(source, server.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, "GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: "));
            slow.push_back(fd);
            std::this_thread::sleep_for(20ms);  // admitted one after the other: the first is the oldest
        }
    std::this_thread::sleep_for(200ms);
    // Three normal clients that keep their connections open after the answer.
    std::vector<int> normal;
    for (int i = 0; i < 3; ++i) {
        normal.push_back(connectFrom("127.0.0.1", server.port()));
        ASSERT_TRUE(sendAll(normal.back(), "GET /normal HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_EQ(svtest::readOneResponse(normal.back()).body, "/normal") << i;
    }
    // The three oldest slow connections made room; the others are still open.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(readState(slow[static_cast<size_t>(i)], 10s), "closed") << i;
    EXPECT_EQ(readState(slow.back(), 200ms), "open");
    for (int fd : normal) ::close(fd);
    for (int fd : slow) ::close(fd);
}

// Connections busy with a request are never evicted: when all of them are, a new one is refused.
TEST(HttpServer, AFullServerOfBusyConnectionsRefusesNewOnes) {
    std::mutex mu;
    std::vector<std::shared_ptr<http::Exchange>> parked;
    http::Limits limits;
    limits.maxConnections = 2;
    http::Server server(limits, [&](const std::shared_ptr<http::Exchange>& exchange) {
        std::lock_guard lock(mu);
        parked.push_back(exchange);  // answered at the end
    });
    Result<int> bound = server.listen({"127.0.0.1", 0});
    ASSERT_FALSE(bound.error);
    std::thread loop([&] { server.run(); });
    std::vector<int> busy;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        busy.push_back(connectFrom(source, bound.value));
        ASSERT_TRUE(sendAll(busy.back(), "GET /busy HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mu);
            if (parked.size() == 2) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    int refused = connectFrom("127.0.0.4", bound.value);
    EXPECT_EQ(readState(refused, 10s), "closed");
    ::close(refused);
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(parked.size(), 2u);
        for (auto& exchange : parked) {
            exchange->response.setContent("done", "text/plain");
            exchange->finish();
        }
        parked.clear();
    }
    for (int fd : busy) {
        EXPECT_EQ(svtest::readOneResponse(fd).body, "done");
        ::close(fd);
    }
    server.stop();
    loop.join();
}

}  // namespace
}  // namespace sv
