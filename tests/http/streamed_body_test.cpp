// Streamed response bodies: chunked and whole, paced by the client, cut off when the client stops
// reading or the producer fails, and let go when the server stops.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "assets/raw_http.h"

namespace sv {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPiece = 64 * 1024;

// The byte at `offset` of the test body.
char bodyByte(size_t offset) { return static_cast<char>('a' + (offset * 7 + offset / kPiece) % 26); }

// "/big": `pieces` pieces of the test body; "/fails": two pieces then an error; "/endless": pieces
// until the writer refuses one. Anything else: a plain answer.
class StreamServer {
public:
    StreamServer(http::Limits limits, size_t pieces) {
        server_ = std::make_unique<http::Server>(limits, http::answerAtOnce([this, pieces](const http::Request& req,
                                                                                          http::Response& res) {
            if (req.path == "/small") return res.setContent("small", "text/plain");
            res.setStream("text/plain", [this, pieces, path = req.path](const http::Response::BodyWriter& write) {
                std::string piece(kPiece, ' ');
                for (size_t i = 0; path == "/endless" || i < pieces; ++i) {
                    if (path == "/fails" && i == 2) return Error("the data went away");
                    for (size_t j = 0; j < kPiece; ++j) piece[j] = bodyByte(i * kPiece + j);
                    if (Error e = write(piece)) {
                        writerError = e.message();
                        break;
                    }
                    produced += kPiece;
                }
                done = true;
                return Error();
            });
        }));
        Result<int> bound = server_->listen({"127.0.0.1", 0});
        EXPECT_FALSE(bound.error) << bound.error.message();
        port = bound.value;
        thread_ = std::thread([this] { server_->run(); });
    }
    ~StreamServer() { stop(); }
    void stop() {
        if (!server_) return;
        server_->stop();
        thread_.join();
        server_.reset();
    }

    int port = 0;
    std::atomic<size_t> produced{0};
    std::atomic<bool> done{false};
    std::string writerError;  // read once done

private:
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

// Decodes a chunked body from the front of `data`; false when it does not end with the last chunk.
bool dechunk(std::string_view& data, std::string& body) {
    for (;;) {
        size_t lineEnd = data.find("\r\n");
        if (lineEnd == std::string_view::npos) return false;
        size_t size = std::stoul(std::string(data.substr(0, lineEnd)), nullptr, 16);
        data.remove_prefix(lineEnd + 2);
        if (size == 0) {
            if (data.substr(0, 2) != "\r\n") return false;
            data.remove_prefix(2);
            return true;
        }
        if (data.size() < size + 2) return false;
        body.append(data.substr(0, size));
        data.remove_prefix(size + 2);
    }
}

TEST(HttpStreamedBody, ArrivesWholeInChunksAndTheConnectionGoesOn) {
    StreamServer server(http::Limits{}, 200);  // 12.5 MiB
    int fd = svtest::connectLoopback(server.port);
    ASSERT_GE(fd, 0);
    std::string requests = "GET /big HTTP/1.1\r\nHost: t\r\n\r\nGET /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
    std::string data = svtest::readAll(fd);
    ::close(fd);
    std::string_view rest = data;
    size_t headEnd = rest.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string_view::npos);
    std::string head(rest.substr(0, headEnd));
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    rest.remove_prefix(headEnd + 4);
    std::string body;
    ASSERT_TRUE(dechunk(rest, body));
    ASSERT_EQ(body.size(), 200 * kPiece);
    for (size_t i = 0; i < body.size(); i += 4099) ASSERT_EQ(body[i], bodyByte(i)) << i;
    std::vector<svtest::RawResponse> after = svtest::parseResponses(rest);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].body, "small");

    // HTTP/1.0 has no chunks: the body ends with the connection.
    auto old = svtest::exchange(server.port, "GET /big HTTP/1.0\r\nHost: t\r\n\r\n");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_FALSE(old[0].has("Transfer-Encoding"));
}

TEST(HttpStreamedBody, AProducerErrorCutsTheBodyShortAndEndsTheConnection) {
    StreamServer server(http::Limits{}, 10);
    int fd = svtest::connectLoopback(server.port);
    std::string request = "GET /fails HTTP/1.1\r\nHost: t\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data = svtest::readAll(fd);  // until the server closes
    ::close(fd);
    std::string_view rest = data;
    rest.remove_prefix(std::min(rest.size(), rest.find("\r\n\r\n") + 4));
    std::string body;
    EXPECT_FALSE(dechunk(rest, body)) << "no last chunk: the client cannot take the part for the whole";
    EXPECT_EQ(body.size(), 2 * kPiece);
}

// A client that stops reading holds the producer back (at most what the sockets buffer is made),
// and is cut off at the write deadline; the producer learns it from the writer.
TEST(HttpStreamedBody, AClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
    http::Limits limits;
    limits.writeDeadline = 300ms;
    StreamServer server(limits, 0);
    int fd = svtest::connectLoopback(server.port);
    std::string request = "GET /endless HTTP/1.1\r\nHost: t\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!server.done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(server.done);
    EXPECT_LT(server.produced.load(), size_t{64} << 20);
    EXPECT_NE(server.writerError.find("did not take the body"), std::string::npos) << server.writerError;
    ::close(fd);
}

// Stopping the server lets a producer that waits on a client go, promptly.
TEST(HttpStreamedBody, StoppingTheServerLetsAWaitingProducerGo) {
    StreamServer server(http::Limits{}, 0);  // a write deadline of 10 s
    int fd = svtest::connectLoopback(server.port);
    std::string request = "GET /endless HTTP/1.1\r\nHost: t\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(server.done);
    auto started = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_TRUE(server.done);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ::close(fd);
}

}  // namespace
}  // namespace sv
