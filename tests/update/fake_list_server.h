// Published blocklists on a free loopback port: each path serves a body with an ETag and
// answers 304 to a matching If-None-Match, or a scripted error status.
#pragma once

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

class FakeListServer {
public:
    FakeListServer();
    ~FakeListServer();

    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path
    // Serves `body` at `path`; each new body gets a new ETag.
    void setList(const std::string& path, std::string body);
    // Answers `status` (with a short body) at `path` until setList is called again.
    void setFailure(const std::string& path, int status);

    struct Hit {
        std::string path;
        std::string ifNoneMatch;
        int status = 0;
    };
    std::vector<Hit> hits() const;

private:
    struct Entry {
        std::string body;
        std::string etag;
        int failure = 0;
    };
    // Requests to this server never leave the machine through a proxy of the environment the
    // tests run in; set before the server starts, restored after it has stopped.
    ScopedEnv noProxy_{"no_proxy", "127.0.0.1,localhost"};
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, Entry> lists_;
    std::vector<Hit> hits_;
    int version_ = 0;
};

}  // namespace sv::testing
