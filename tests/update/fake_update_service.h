// A scripted update service on a free loopback port: an index, chunks, and the faults a real
// service or network can show (error replies, bodies cut short, stalls, slow index replies).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace httplib {
class Server;
}

namespace sv::testing {

// An update file record: signed 32-bit little-endian length, then the name.
inline std::string record(const std::string& name) {
    std::string out;
    auto n = static_cast<uint32_t>(name.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out + name;
}

enum class Fault {
    None,
    Status500,  // "500 Internal Server Error" with a body
    Status404,
    CutShort,   // Content-Length announces more than is sent, then the connection closes
    Stall,      // sends a little, then nothing until the client gives up
};

class FakeUpdateService {
public:
    FakeUpdateService();
    ~FakeUpdateService();

    std::string baseURL() const;  // "http://127.0.0.1:<port>/"
    std::string indexURL() const { return baseURL() + "index"; }

    // The index as one typed-stream list of texts.
    void setIndex(const std::vector<std::string>& names);
    void setIndexReply(int status, std::string body);
    void setIndexDelay(std::chrono::milliseconds delay);
    void setChunk(const std::string& name, std::string bytes, Fault fault = Fault::None);
    // Serves files below `dir` for every path not otherwise handled (a publisher's output).
    void serveDirectory(const std::string& dir);

    // Paths requested so far, in order (index and chunk requests, redirects included).
    std::vector<std::string> requests() const;
    size_t chunkRequests() const;
    // The User-Agent header of the last request for `path` ("" when it had none).
    std::string userAgentOf(const std::string& path) const;
    // The client's port of the last request for `path`: equal ports mean one connection.
    int clientPortOf(const std::string& path) const;
    int maxConcurrentIndexRequests() const { return maxIndexInFlight_.load(); }

private:
    struct Chunk {
        std::string bytes;
        Fault fault = Fault::None;
    };
    void record(const std::string& path, const std::string& userAgent, int clientPort);

    // Requests to this server never leave the machine through a proxy of the environment the
    // tests run in; set before the server starts, restored after it has stopped.
    ScopedEnv noProxy_{"no_proxy", "127.0.0.1,localhost"};
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    int indexStatus_ = 200;
    std::string indexBody_;
    std::chrono::milliseconds indexDelay_{0};
    std::map<std::string, Chunk> chunks_;
    std::vector<std::string> requests_;
    std::map<std::string, std::string> userAgents_;
    std::map<std::string, int> clientPorts_;
    std::atomic<int> indexInFlight_{0};
    std::atomic<int> maxIndexInFlight_{0};
};

}  // namespace sv::testing
