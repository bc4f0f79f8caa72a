// The real sorvanta program as a test's server: its own data root, free loopback ports, a
// configuration of the test's choosing, started and stopped like an administrator would, with an
// HTTP client for its admin and dig for its DNS service. Header only: the tests that use it link
// cpp-httplib.
#pragma once

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/program.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace sv::testing {

class RunningServer {
public:
    // `extraConfig` lines are added to the configuration file ("Key=value\n...").
    RunningServer(std::string password, int upstreamPort, std::string extraConfig = "")
        : password_(std::move(password)) {
        dns_ = freePort();
        admin_ = freePort();
        block_ = freePort();
        drive_.write("ProgramData/Kalnor/Sorvanta/config.properties",
                     "DnsPort=" + std::to_string(dns_) + "\nHttpListen=127.0.0.1:" + std::to_string(admin_) +
                         "\nBlockServerListen=127.0.0.1:" + std::to_string(block_) +
                         "\nRelayNameServer=127.0.0.1\nRelayNameServerPort=" + std::to_string(upstreamPort) +
                         "\nInitialPassword=" + password_ + "\nBlocklistSources=\nlog-level=debug\n" + extraConfig);
    }
    ~RunningServer() { stop(); }

    // Starts the program and waits for it to serve; false (with the log's end in `why`) when it
    // does not come up.
    bool start(std::string* why = nullptr) {
        const std::string log = root() + "/logs/sorvanta.log";
        size_t runs = countOf(readAll(log), "Service Running");
        program_ = std::make_unique<Program>(std::vector<std::string>{std::string(SV_BIN_DIR) + "/sorvanta", "debug"},
                                             drive_.path());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (countOf(readAll(log), "Service Running") > runs) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (why) *why = readAll(log);
        return false;
    }

    // SIGTERM, as a service manager stops it, and the wait for its end.
    void stop() {
        if (!program_) return;
        ::kill(program_->pid(), SIGTERM);
        program_->wait(std::chrono::seconds(20));
        program_.reset();
    }

    std::string root() const { return drive_.path() + "/ProgramData/Kalnor/Sorvanta"; }
    std::string data(const std::string& name) const { return root() + "/data/" + name; }
    int adminPort() const { return admin_; }
    std::string adminURL() const { return "http://127.0.0.1:" + std::to_string(admin_); }
    const std::string& password() const { return password_; }
    // After the admin password changed (a profile change, a restore).
    void setPassword(std::string password) { password_ = std::move(password); }

    // A request to the admin with the admin password, or with `bearer` when given.
    httplib::Result request(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& contentType = "application/json", const std::string& bearer = "") {
        httplib::Client client("127.0.0.1", admin_);
        client.set_connection_timeout(10);
        client.set_read_timeout(30);
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.body = body;
        if (!body.empty()) req.headers.emplace("Content-Type", contentType);
        if (bearer.empty()) client.set_basic_auth("admin", password_.c_str());
        else req.headers.emplace("Authorization", "Bearer " + bearer);
        return client.send(req);
    }
    std::string page(const std::string& path) {
        httplib::Result r = request("GET", path);
        return r && r->status == 200 ? r->body : "<status " + std::to_string(r ? r->status : -1) + ">";
    }

    // A token made on the "API tokens" page; its secret as the page shows it once.
    std::string makeToken(const std::string& name, const std::string& scope) {
        httplib::Result r = request("POST", "/tokens/create", "name=" + name + "&scope=" + scope,
                                    "application/x-www-form-urlencoded");
        if (!r) return "";
        size_t at = r->body.find("svt_");
        return at == std::string::npos ? "" : r->body.substr(at, 68);
    }

    // The DNS service's answer to `name` as dig gives it: the status and the answer records
    // without their TTLs.
    std::string dig(const std::string& name) {
        std::string out = runCommand("dig @127.0.0.1 -p " + std::to_string(dns_) +
                                     " +time=3 +tries=2 +noall +comments +answer " + name +
                                     " A | awk '/status:/ {sub(\",\", \"\", $6); print $6} /^[^;]/ && NF {print $1, $3, $4, $5}'");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

private:
    static size_t countOf(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::string password_;
    TempDir drive_;
    int dns_ = -1, admin_ = -1, block_ = -1;
    std::unique_ptr<Program> program_;
};

}  // namespace sv::testing
