// A real web admin on a free loopback port, built from real, private instances of everything it
// shows, plus a small browser: Basic credentials and the "sorvanta" cookie kept between requests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "activity/history.h"
#include "activity/insight.h"
#include "activity/stats.h"
#include "admin/admin.h"
#include "backup/backups.h"
#include "backup/standard_parts.h"
#include "follow/follower.h"
#include "state/api_tokens.h"
#include "config/config.h"
#include "core/log.h"
#include "dns/answer_cache.h"
#include "lists/lists.h"
#include "localnames/local_names_store.h"
#include "state/blocklist_sources.h"
#include "state/listener_states.h"
#include "state/profile.h"
#include "state/settings.h"
#include "state/status.h"

namespace sv::testing {

// Contains ":" on purpose: only the first ":" of the credentials separates the user name.
inline const std::string kPassword = "pass:word";
inline const std::string kSessionKey = "0123456789abcdef0123456789abcdef";

class AdminServer {
public:
    // `queryLog`: the query log the pages and the API search (none by default).
    explicit AdminServer(std::string listen = "127.0.0.1:0", LoginPolicy loginPolicy = {}, QueryLog* queryLog = nullptr) {
        config.set("HttpListen", std::move(listen));
        // The dashboard's reverse look-ups stay on loopback (a closed port unless a test sets one).
        config.set("RelayNameServer", "127.0.0.1");
        config.set("RelayNameServerPort", "9");
        // The data files below are where a backup looks for them.
        config.set("DataPath", dir.path());
        settings.reset(dir / "settings.dat");
        profile.reset(dir / "profile.dat");
        EXPECT_FALSE(profile.SetPassword(kPassword));
        lists.exceptions.reset(dir / "exceptions.dat");
        lists.customBlocklist.reset(dir / "custom.blocklist.dat");
        setHistoryLimit(histories, 50);
        sources.initialize(dir / "blocklist.sources", "");
        localNames.initialize(dir / "localnames.json", dir / "hosts");
        EXPECT_FALSE(tokens.initialize(dir / "api-tokens.json"));
        backups = std::make_unique<backup::Backups>(
            backup::standardParts({config, settings, profile, lists, sources, localNames, tokens, histories, [this] { ++updates; }}),
            dir.path());
        // Never started: a test that follows a primary pulls by hand through `pulls`.
        follower = std::make_unique<follow::Follower>(
            *backups, dir / "follow.json", follow::FollowSettings{},
            [this](const follow::PullRequest& ask, const std::atomic<bool>&) { return pulls ? pulls(ask) : follow::PullReply{}; });
        AdminContext context{config, settings, profile, status, lists, stats, histories, cache, kSessionKey,
                             [this] {
                                 ++updates;
                                 if (onUpdate) onUpdate();
                             },
                             &insight, loginPolicy, &sources, nullptr,
                             [this] {
                                 std::lock_guard lock(upstreamsMu);
                                 return upstreams;
                             }};
        context.listeners = &listeners;
        context.localNames = &localNames;
        context.tokens = &tokens;
        context.backups = backups.get();
        context.follower = follower.get();
        context.queryLog = queryLog;
        admin = std::make_unique<WebAdmin>(std::move(context));
        thread = std::thread([this] { started = admin->startWebAdmin(); });
        listening = admin->waitUntilListening(20000);
        EXPECT_TRUE(listening) << "the web admin did not come up";
    }
    ~AdminServer() {
        admin->stop();
        thread.join();
    }

    int port() const { return admin->port(); }

    LogCapture log;
    TempDir dir;
    Config config{dir.path()};
    Settings settings;
    Profile profile;
    Status status;
    Lists lists;
    BlocklistSources sources;
    localnames::LocalNamesStore localNames;
    Stats stats;
    Histories histories;
    AnswerCache cache{stats};
    Insight insight;
    ListenerStates listeners;
    ApiTokens tokens;
    std::unique_ptr<backup::Backups> backups;
    std::function<follow::PullReply(const follow::PullRequest&)> pulls;
    std::unique_ptr<follow::Follower> follower;
    std::atomic<int> updates{0};
    std::function<void()> onUpdate;
    std::mutex upstreamsMu;
    std::vector<dns::UpstreamStatus> upstreams;  // what the dashboard shows of the upstreams
    std::unique_ptr<WebAdmin> admin;
    std::thread thread;
    std::atomic<bool> started{false};
    bool listening = false;
};

// An HTTP client that logs in and keeps the flash cookie like a browser does.
class Browser {
public:
    explicit Browser(int port, bool withCredentials = true) : client_("127.0.0.1", port) {
        client_.set_connection_timeout(10);
        client_.set_read_timeout(20);
        client_.set_url_encode(false);  // paths and query strings go out exactly as written
        if (withCredentials) client_.set_basic_auth("admin", kPassword.c_str());
    }

    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        addCookie(headers);
        return keep(client_.Get(path.c_str(), headers));
    }
    httplib::Result post(const std::string& path, const httplib::Params& form, httplib::Headers headers = {}) {
        addCookie(headers);
        return keep(client_.Post(path.c_str(), headers, form));
    }
    httplib::Result postMultipart(const std::string& path, const httplib::MultipartFormDataItems& parts) {
        httplib::Headers headers;
        addCookie(headers);
        return keep(client_.Post(path.c_str(), headers, parts));
    }
    void login(const std::string& user, const std::string& password) {
        client_.set_basic_auth(user.c_str(), password.c_str());
    }

    std::string cookie;  // the "sorvanta" value last set by the server

private:
    void addCookie(httplib::Headers& headers) const {
        if (!cookie.empty()) headers.emplace("Cookie", "sorvanta=" + cookie);
    }
    httplib::Result keep(httplib::Result r) {
        if (!r) return r;
        for (size_t i = 0; i < r->get_header_value_count("Set-Cookie"); ++i) {
            std::string set = r->get_header_value("Set-Cookie", i);
            if (set.rfind("sorvanta=", 0) == 0) cookie = set.substr(9, set.find(';') - 9);
        }
        return r;
    }

    httplib::Client client_;
};

// The text of the flash alert on a page, "" when the page has none.
inline std::string flashOf(const std::string& page) {
    size_t alert = page.find("alert-dismissible flash");
    if (alert == std::string::npos) return "";
    size_t start = page.find("</button>", alert);
    size_t end = page.find("</div>", start);
    std::string text = page.substr(start + 9, end - start - 9);
    size_t a = text.find_first_not_of(" \n");
    size_t b = text.find_last_not_of(" \n");
    return a == std::string::npos ? "" : text.substr(a, b - a + 1);
}

}  // namespace sv::testing
