// The JSON API in process: its route table against the OpenAPI document, read-only tokens
// against every route that writes, a follower's read-only pages and API, authentication with its
// back-off, the same-origin rule for password writes, and the oversized body.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "admin/api.h"
#include "admin/base64.h"
#include "admin_fixture.h"
#include "assets/raw_http.h"
#include "backup/backups.h"
#include "querylog/query_log.h"

namespace sv {
namespace {

using nlohmann::json;
using testing::AdminServer;
namespace fs = std::filesystem;

// One request for send(): the method, the target with any query string, and the body. contentType
// is sent only when the body is not empty, and it defaults to JSON; the restore and import cases
// set their own.
struct Call {
    std::string method, path, body, contentType = "application/json";
};

// Builds a bare httplib::Request so that any method, including PATCH, or DELETE with a query
// string, goes out exactly as given. An empty authorization leaves the header off, which is how
// the tests make unauthenticated calls. The extra headers are added last. The returned Result is
// false when no response came back.
httplib::Result send(int port, const Call& call, const std::string& authorization,
                     const httplib::Headers& extra = {}) {
    httplib::Client client("127.0.0.1", port);
    // Both time-outs are in seconds. They keep a server that never answers from holding up the
    // test forever.
    client.set_connection_timeout(10);
    client.set_read_timeout(20);
    httplib::Request req;
    req.method = call.method;
    req.path = call.path;
    req.body = call.body;
    if (!authorization.empty()) req.headers.emplace("Authorization", authorization);
    if (!call.body.empty()) req.headers.emplace("Content-Type", call.contentType);
    for (const auto& h : extra) req.headers.insert(h);
    return client.send(req);
}

// Basic credentials for the user "admin". For example, the password "pw" gives "Basic " followed
// by the Base64 of "admin:pw".
std::string basic(const std::string& password) {
    return "Basic " + encodeBase64("admin:" + password);
}

// Reads error.code from a JSON body without throwing. A body that fails to parse becomes a
// discarded value, which is not an object, so this returns "". Callers must already hold a
// response, because r is dereferenced.
std::string errorCode(const httplib::Result& r) {
    json body = json::parse(r->body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].value("code", "") : "";
}

// Every file under the fixture's folder, with its bytes: what "nothing changed" means.
std::map<std::string, std::string> filesOf(const std::string& dir) {
    // The map is keyed by the full path and sorted. Comparing two of these maps therefore catches
    // a file that was added, removed or changed.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().string()] = testing::readAll(e.path().string());
    return out;
}

// One request per route that writes, each one that would change something if it were let through.
std::map<std::string, Call> writingCalls() {
    // Each key is "METHOD pattern", built the same way as the keys in the test below, so each
    // writing route can be looked up here. The deletes name the items that fill() puts in place,
    // so each of them would really remove something.
    return {
        {"PUT /api/v1/filtering", {"PUT", "/api/v1/filtering", R"({"enabled": false})"}},
        {"PATCH /api/v1/settings", {"PATCH", "/api/v1/settings", R"({"HistoryLimit": 7, "ShowRequestQuerystring": true})"}},
        {"POST /api/v1/custom-blocklist", {"POST", "/api/v1/custom-blocklist", R"({"domain": "new.example.com"})"}},
        {"DELETE /api/v1/custom-blocklist/{domain}", {"DELETE", "/api/v1/custom-blocklist/kept.example.com", ""}},
        {"POST /api/v1/exceptions", {"POST", "/api/v1/exceptions", R"({"domain": "new.example.org"})"}},
        {"DELETE /api/v1/exceptions/{domain}", {"DELETE", "/api/v1/exceptions/kept.example.org", ""}},
        {"POST /api/v1/sources", {"POST", "/api/v1/sources", R"({"url": "https://lists.example/new"})"}},
        {"DELETE /api/v1/sources", {"DELETE", "/api/v1/sources?url=https%3A%2F%2Flists.example%2Fkept", ""}},
        {"POST /api/v1/sources/refresh", {"POST", "/api/v1/sources/refresh", ""}},
        {"POST /api/v1/local-names/records",
         {"POST", "/api/v1/local-names/records", R"({"name": "tv.home.arpa", "type": "A", "data": "192.168.1.20"})"}},
        {"DELETE /api/v1/local-names/records",
         {"DELETE", "/api/v1/local-names/records?name=nas.home.arpa&type=A&data=192.168.1.10", ""}},
        {"POST /api/v1/local-names/zones", {"POST", "/api/v1/local-names/zones", R"({"zone": "lan"})"}},
        {"DELETE /api/v1/local-names/zones/{zone}", {"DELETE", "/api/v1/local-names/zones/home.arpa", ""}},
        {"POST /api/v1/local-names/forwarders",
         {"POST", "/api/v1/local-names/forwarders", R"({"domain": "corp.example", "upstreams": ["10.0.0.53"]})"}},
        {"DELETE /api/v1/local-names/forwarders/{domain}", {"DELETE", "/api/v1/local-names/forwarders/vpn.example", ""}},
        {"PUT /api/v1/local-names/switches", {"PUT", "/api/v1/local-names/switches", R"({"answerPrivateReverse": true})"}},
        {"POST /api/v1/local-names/import",
         {"POST", "/api/v1/local-names/import", "192.168.1.30 printer.home.arpa\n", "text/plain"}},
        {"POST /api/v1/restore", {"POST", "/api/v1/restore", "", "application/gzip"}},  // the body is made below
        {"PUT /api/v1/follow", {"PUT", "/api/v1/follow", R"({"primary": "http://127.0.0.1:9", "token": "svt_x"})"}},
    };
}

// Something of everything for the writes to change.
void fill(AdminServer& s) {
    // Each of these calls returns an error value that is false on success. The asserts stop the
    // helper as soon as one of them fails to set up its item.
    ASSERT_FALSE(s.lists.customBlocklist.Add("kept.example.com", domainRegex));
    ASSERT_FALSE(s.lists.customBlocklist.Save());
    ASSERT_FALSE(s.lists.exceptions.Add("kept.example.org", domainRegex));
    ASSERT_FALSE(s.lists.exceptions.Save());
    ASSERT_FALSE(s.sources.Add("https://lists.example/kept"));
    ASSERT_FALSE(s.localNames.addRecord({"nas.home.arpa", localnames::RecordType::A, 300, "192.168.1.10"}));
    ASSERT_FALSE(s.localNames.addZone("home.arpa"));
    // makeForwarder returns a Result, so its error is checked before the value is added.
    auto vpn = s.localNames.makeForwarder("vpn.example", "10.8.0.1");
    ASSERT_FALSE(vpn.error);
    ASSERT_FALSE(s.localNames.addForwarder(vpn.value));
    // Saving the settings puts a settings file on disk, so filesOf() would see any change that
    // PATCH /api/v1/settings made.
    ASSERT_FALSE(s.settings.Save());
}

// Creates a token in the fixture's store and returns it as a Bearer header. The name only tells
// the two scopes apart.
std::string token(AdminServer& s, TokenScope scope) {
    return "Bearer " + s.tokens.Create(scope == TokenScope::Full ? "full" : "read", scope, 1000).value.secret;
}

// Checks the set of documented "METHOD path" pairs against the routed pairs. It also checks that
// each route documents the refusals its access level can produce.
TEST(ApiRoutes, TheDocumentDescribesEveryRouteAndNoOther) {
    json doc = json::parse(openApiDocument());
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["openapi"], "3.1.0");
    std::set<std::string> documented, routed;
    for (auto& [path, item] : doc["paths"].items()) {
        // The document's own path is skipped here, so only the routes from apiRoutes() are
        // compared with it.
        if (path == kOpenApiPath) continue;
        for (auto& [method, operation] : item.items()) {
            std::string upper = method;
            // OpenAPI writes its methods in lower case and the routes use upper case. Casting to
            // unsigned char keeps toupper defined for bytes above 127.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            documented.insert(upper + " " + path);
        }
    }
    for (const ApiRoute& r : apiRoutes()) {
        std::string key = std::string(r.method) + " " + std::string(r.pattern);
        routed.insert(key);
        std::string method(r.method);
        for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // doc is not const, so a route missing from the document adds a null entry. contains() on
        // that entry is false, and the failure names the route. documented was already built, so
        // the added entry does not change the comparison below.
        const json& responses = doc["paths"][std::string(r.pattern)][method]["responses"];
        EXPECT_TRUE(responses.contains("401")) << key;
        // An access level other than Read and Write still gets the 403 check but not the 409
        // check.
        if (r.access != ApiAccess::Read) EXPECT_TRUE(responses.contains("403")) << key << " writes: a read-only token gets 403";
        if (r.access == ApiAccess::Write) EXPECT_TRUE(responses.contains("409")) << key << " writes: a follower gets 409";
    }
    // Equal sets mean no route is undocumented and no documented operation lacks a route.
    EXPECT_EQ(documented, routed);
}

// A pattern must match whole segments only. A trailing slash, an extra suffix, an empty parameter
// or an extra segment each fail to match.
TEST(ApiRoutes, PatternsMatchWholeSegments) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
        const char* param;
    } cases[] = {
        {"/api/v1/exceptions", "/api/v1/exceptions", true, ""},
        {"/api/v1/exceptions", "/api/v1/exceptions/", false, ""},
        {"/api/v1/exceptions", "/api/v1/exceptionsx", false, ""},
        {"/api/v1/exceptions/{domain}", "/api/v1/exceptions/a.example", true, "a.example"},
        {"/api/v1/exceptions/{domain}", "/api/v1/exceptions/", false, ""},
        {"/api/v1/exceptions/{domain}", "/api/v1/exceptions/a/b", false, ""},
        {"/api/v1/exceptions/{domain}", "/api/v1/exceptions", false, ""},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> params;
        EXPECT_EQ(matchApiPattern(c.pattern, c.path, params), c.match) << c.pattern << " " << c.path;
        // *c.param is true only for a non-empty expected value, so the cases that match without a
        // parameter skip this check.
        if (c.match && *c.param) EXPECT_EQ(params["domain"], c.param);
    }
}

// First, every writing route is refused for a read-only token and nothing on disk changes. Then
// the same requests succeed with a full token.
TEST(ApiTokens, AReadOnlyTokenChangesNothingThroughAnyWritingRoute) {
    AdminServer s;
    fill(s);
    std::map<std::string, Call> calls = writingCalls();
    // A restore that would change the custom blocklist.
    {
        // The second fixture exists only long enough to make a backup whose custom blocklist holds
        // restored.example.com. Its bytes become the restore body.
        AdminServer other;
        ASSERT_FALSE(other.lists.customBlocklist.Add("restored.example.com", domainRegex));
        ASSERT_FALSE(other.lists.customBlocklist.Save());
        calls["POST /api/v1/restore"].body = other.backups->make(false, Clock::now()).value.bytes;
    }
    std::set<std::string> covered;
    for (const ApiRoute& r : apiRoutes())
        if (r.access != ApiAccess::Read) {
            std::string key = std::string(r.method) + " " + std::string(r.pattern);
            // Coverage is checked both ways. Each writing route must have a case, and because
            // covered holds only route keys, equal sizes mean no case is left over.
            EXPECT_TRUE(calls.count(key)) << "no case for " << key << ": add one to writingCalls()";
            covered.insert(key);
        }
    EXPECT_EQ(covered.size(), calls.size()) << "a case without a writing route";

    const std::string readOnly = token(s, TokenScope::ReadOnly);
    const auto before = filesOf(s.dir.path());
    // The full-token run below must raise this count.
    const int updatesBefore = s.updates;
    for (const auto& [key, call] : calls) {
        httplib::Result r = send(s.port(), call, readOnly);
        ASSERT_TRUE(r) << key;
        EXPECT_EQ(r->status, 403) << key << ": " << r->body;
        EXPECT_EQ(errorCode(r), "read_only_token") << key;
    }
    auto after = filesOf(s.dir.path());
    // Using a token records its last use in this file, so the file is left out of both sides of
    // the comparison.
    after.erase(s.dir / "api-tokens.json");  // the token's last use
    auto expected = before;
    expected.erase(s.dir / "api-tokens.json");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(s.updates, updatesBefore);
    // PUT /api/v1/filtering would have turned filtering off, and PUT /api/v1/follow would have
    // started following. Neither happened.
    EXPECT_TRUE(s.settings.FilteringEnabled);
    EXPECT_FALSE(s.follower->following());

    // The same requests with a full token do what they say.
    const std::string full = token(s, TokenScope::Full);
    // The restore last: it brings the other server's tokens. Following is not asked for: it
    // would make the server read-only.
    std::vector<std::string> order;
    for (const auto& [key, call] : calls)
        if (key != "PUT /api/v1/follow" && key != "POST /api/v1/restore") order.push_back(key);
    order.push_back("POST /api/v1/restore");
    for (const std::string& key : order) {
        const Call& call = calls[key];
        httplib::Result r = send(s.port(), call, full);
        ASSERT_TRUE(r) << key;
        // Any 2xx status passes, since creating routes answer 201 and the rest answer 200.
        EXPECT_GE(r->status, 200) << key << ": " << r->body;
        EXPECT_LT(r->status, 300) << key << ": " << r->body;
    }
    // The restore came last and brought the other server's settings and lists.
    EXPECT_TRUE(s.lists.customBlocklist.Contains("restored.example.com"));
    // new.example.com was added before the restore, and the restore replaced the blocklist with
    // the other server's. FilteringEnabled is true again even though PUT filtering false ran
    // earlier, because the restored settings brought it back.
    EXPECT_FALSE(s.lists.customBlocklist.Contains("new.example.com"));
    EXPECT_TRUE(s.settings.FilteringEnabled);
    EXPECT_GT(s.updates, updatesBefore);
}

// Once the server follows a primary, every writing route except PUT /api/v1/follow answers 409
// with read_only_follower. The pages show that the server follows, and their forms are refused.
// Stopping the follow makes writes work again.
TEST(ApiFollower, AFollowerTakesNoChangesButItsFollowSetting) {
    AdminServer s;
    fill(s);
    ASSERT_FALSE(s.follower->configure({"http://127.0.0.1:9", "svt_primary", 60}));
    const std::string full = token(s, TokenScope::Full);
    std::map<std::string, Call> calls = writingCalls();
    calls.erase("PUT /api/v1/follow");
    const auto before = filesOf(s.dir.path());
    for (const auto& [key, call] : calls) {
        httplib::Result r = send(s.port(), call, full);
        ASSERT_TRUE(r) << key;
        EXPECT_EQ(r->status, 409) << key << ": " << r->body;
        EXPECT_EQ(errorCode(r), "read_only_follower") << key;
    }
    // Only the number of files is compared here, not their bytes.
    EXPECT_EQ(filesOf(s.dir.path()).size(), before.size());

    // The pages say so, and their forms are refused too.
    testing::Browser browser(s.port());
    httplib::Result page = browser.get("/exceptions");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("This server follows <strong>http://127.0.0.1:9</strong>"), std::string::npos);
    httplib::Result form = browser.post("/exceptions/create", {{"domain", "page.example.org"}});
    ASSERT_TRUE(form);
    // The refused form still redirects. The reason appears in the flash message on the next page,
    // and the exception is not added.
    EXPECT_EQ(form->status, 302);
    EXPECT_FALSE(s.lists.exceptions.Contains("page.example.org"));
    EXPECT_NE(testing::flashOf(browser.get("/")->body).find("make changes on the primary"), std::string::npos);

    // Stopping is the one write it takes.
    httplib::Result stop = send(s.port(), {"PUT", "/api/v1/follow", R"({"primary": ""})"}, full);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
    EXPECT_FALSE(s.follower->following());
    httplib::Result add = send(s.port(), calls["POST /api/v1/exceptions"], full);
    // 201 shows that the server accepts writes again once it has stopped following.
    EXPECT_EQ(add->status, 201) << add->body;
}

// With failuresAllowed set to 2, the third failure starts the back-off. The request with no
// credentials at the start is not counted: the failures are the wrong token, the wrong password
// and the wrong token again. After that, even the good token gets 429 with Retry-After.
TEST(ApiAuth, RefusalsAreJsonAndGuessesBackOff) {
    LoginPolicy policy;
    policy.failuresAllowed = 2;
    policy.firstBackOff = std::chrono::seconds(30);
    AdminServer s("127.0.0.1:0", policy);
    const std::string good = token(s, TokenScope::ReadOnly);
    const Call summary{"GET", "/api/v1/summary", ""};

    httplib::Result none = send(s.port(), summary, "");
    EXPECT_EQ(none->status, 401);
    EXPECT_EQ(errorCode(none), "unauthorized");
    EXPECT_EQ(none->get_header_value("Content-Type"), "application/json");
    EXPECT_NE(none->get_header_value("WWW-Authenticate").find("Bearer"), std::string::npos);
    EXPECT_EQ(send(s.port(), summary, basic(testing::kPassword))->status, 200);
    EXPECT_EQ(send(s.port(), summary, good)->status, 200);
    EXPECT_EQ(send(s.port(), {"GET", "/api/v1/nothing", ""}, good)->status, 404);
    httplib::Result wrongMethod = send(s.port(), {"DELETE", "/api/v1/summary", ""}, good);
    EXPECT_EQ(wrongMethod->status, 405);
    // The 405 answer lists the methods the path does take in its Allow header.
    EXPECT_EQ(wrongMethod->get_header_value("Allow"), "GET");
    EXPECT_EQ(send(s.port(), {"GET", "/api/v1/openapi.json", ""}, "")->status, 200) << "the document is public";

    // Wrong tokens and wrong passwords count alike; then even the right token waits.
    std::string wrong = good;
    // Changes the last character to a different one ('a' becomes 'b', anything else becomes 'a'),
    // so the token is always wrong.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    httplib::Result bad = send(s.port(), summary, wrong);
    EXPECT_EQ(bad->status, 401);
    EXPECT_EQ(errorCode(bad), "invalid_token");
    EXPECT_EQ(send(s.port(), summary, basic("wrong"))->status, 401);
    EXPECT_EQ(send(s.port(), summary, wrong)->status, 401);  // the third failure starts the back-off
    httplib::Result blocked = send(s.port(), summary, good);
    EXPECT_EQ(blocked->status, 429);
    EXPECT_EQ(errorCode(blocked), "too_many_attempts");
    EXPECT_FALSE(blocked->get_header_value("Retry-After").empty());
    // A password not checked a moment ago waits as well (a recent success is remembered, as
    // for the pages).
    EXPECT_EQ(send(s.port(), summary, basic("another guess"))->status, 429);
}

// A password write that carries a foreign Origin is refused with cross_site_request. The same
// write with a bearer token is taken, since a token is not sent by a browser on its own. A form
// content type is refused with 415 even when a full token is used.
TEST(ApiAuth, PasswordWritesMustComeFromTheSameSiteTokenWritesNeedNot) {
    AdminServer s;
    const std::string full = token(s, TokenScope::Full);
    Call add{"POST", "/api/v1/exceptions", R"({"domain": "x.example.org"})"};
    httplib::Headers foreign = {{"Origin", "http://evil.example"}};
    httplib::Result refused = send(s.port(), add, basic(testing::kPassword), foreign);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(errorCode(refused), "cross_site_request");
    EXPECT_FALSE(s.lists.exceptions.Contains("x.example.org"));
    EXPECT_EQ(send(s.port(), add, full, foreign)->status, 201);
    // A form post's content type is not JSON: refused before anything changes.
    httplib::Result form = send(s.port(), {"POST", "/api/v1/exceptions", "domain=y.example.org",
                                           "application/x-www-form-urlencoded"}, full);
    EXPECT_EQ(form->status, 415);
    EXPECT_EQ(errorCode(form), "unsupported_media_type");
}

// 2 << 20 is 2,097,152 bytes. That is over the limit for ordinary bodies, and it is refused as 413
// from the Content-Length header alone.
TEST(ApiLimits, AnOversizedBodyIsRefusedInJson) {
    AdminServer s;
    const std::string full = token(s, TokenScope::Full);
    // Refused from the head alone; only the head is sent, so the refusal cannot race a client
    // still writing a body the server will never read.
    svtest::RawResponse big = svtest::request(s.port(), "POST", "/api/v1/exceptions",
                                              "Host: 127.0.0.1\r\nAuthorization: " + full +
                                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(2 << 20) + "\r\n");
    EXPECT_EQ(big.status, 413);
    json bigBody = json::parse(big.body, nullptr, false);
    // A body that is not an object gives "", so the expectation fails instead of throwing.
    EXPECT_EQ(bigBody.is_object() ? bigBody["error"].value("code", "") : "", "payload_too_large");
    // The restore takes larger uploads: this one is only refused for what it holds.
    httplib::Result upload = send(s.port(), {"POST", "/api/v1/restore", std::string(2 << 20, 'x'), "application/gzip"}, full);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 422);
    EXPECT_EQ(errorCode(upload), "backup_damaged");
}

// The query log is off, but the server still has one to search, so each bad parameter reaches
// validation. Bad filters answer invalid_filter, bad cursors answer invalid_cursor and a bad limit
// answers bad_request. The cases include month 13, hour 25 and a time with a zone; a cursor of 0,
// a negative cursor and one with trailing letters; and limits of 0, 1001 and a word.
TEST(ApiQueryLog, BadFiltersCursorsAndLimitsAreRefusedWithTheirCode) {
    testing::TempDir dir;
    QueryLogOptions off;
    off.enabled = false;
    off.path = dir / "querylog.db";
    QueryLog log(off);
    AdminServer s("127.0.0.1:0", {}, &log);
    const std::string reader = token(s, TokenScope::ReadOnly);
    struct Case {
        const char* query;
        const char* code;
    };
    for (const Case& c : {Case{"verdict=maybe", "invalid_filter"}, Case{"reasonkind=whim", "invalid_filter"},
                          Case{"type=NOPE", "invalid_filter"}, Case{"from=yesterday", "invalid_filter"},
                          Case{"to=2026-13-01T00:00", "invalid_filter"}, Case{"from=2026-12-17T25:00", "invalid_filter"},
                          Case{"to=2026-12-17T08:30Z", "invalid_filter"}, Case{"before=0", "invalid_cursor"},
                          Case{"before=-5", "invalid_cursor"}, Case{"before=12x", "invalid_cursor"},
                          Case{"limit=0", "bad_request"}, Case{"limit=1001", "bad_request"}, Case{"limit=ten", "bad_request"}}) {
        httplib::Result r = send(s.port(), {"GET", std::string("/api/v1/querylog?") + c.query, ""}, reader);
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->status, 400) << c.query << ": " << r->body;
        EXPECT_EQ(errorCode(r), c.code) << c.query;
    }
    // Values the page's form sends are taken: its times carry no zone, seconds may follow.
    for (const char* query : {"verdict=blocked&reasonkind=list&type=AAAA", "type=65", "from=2026-12-17T08:30",
                              "to=2026-12-17T08:30:15&limit=1000", "before=12&limit=1"}) {
        httplib::Result r = send(s.port(), {"GET", std::string("/api/v1/querylog?") + query, ""}, reader);
        ASSERT_TRUE(r) << query;
        EXPECT_EQ(r->status, 200) << query << ": " << r->body;
    }
    // The export checks the same filters, and it answers bad_request for an unknown format.
    httplib::Result r = send(s.port(), {"GET", "/api/v1/querylog/export?format=csv&verdict=maybe", ""}, reader);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(errorCode(r), "invalid_filter");
    r = send(s.port(), {"GET", "/api/v1/querylog/export?format=xml", ""}, reader);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(errorCode(r), "bad_request");
}

// A log that is off and has no file searches as empty and exports empty files, and it creates no
// file while doing so. A server given no log at all answers 404 with not_available for both the
// search and the export.
TEST(ApiQueryLog, OffWithoutAFileFindsNothingAndWithoutALogIsNotAvailable) {
    testing::TempDir dir;
    QueryLogOptions off;
    off.enabled = false;
    off.path = dir / "querylog.db";
    QueryLog log(off);
    {
        AdminServer s("127.0.0.1:0", {}, &log);
        const std::string reader = token(s, TokenScope::ReadOnly);
        httplib::Result r = send(s.port(), {"GET", "/api/v1/querylog?name=example", ""}, reader);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        // The parsed JSON values are compared, so key order and spacing do not matter.
        EXPECT_EQ(json::parse(r->body), json::parse(R"({"enabled": false, "rows": [], "next": null})"));
        // The exports are whole files: a CSV with its header line, JSON lines with none.
        r = send(s.port(), {"GET", "/api/v1/querylog/export?format=csv", ""}, reader);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // "time,client," is 12 characters. Together with the count of one newline, this shows the
        // CSV is its header line alone.
        EXPECT_EQ(r->body.substr(0, 12), "time,client,");
        EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 1);
        r = send(s.port(), {"GET", "/api/v1/querylog/export?format=jsonl", ""}, reader);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "");
        EXPECT_FALSE(fs::exists(off.path)) << "searching made no file";
    }
    // This fixture is built without a query log pointer.
    AdminServer none;
    const std::string reader = token(none, TokenScope::ReadOnly);
    for (const char* path : {"/api/v1/querylog", "/api/v1/querylog/export?format=csv"}) {
        httplib::Result r = send(none.port(), {"GET", path, ""}, reader);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(errorCode(r), "not_available") << path;
    }
}

}  // namespace
}  // namespace sv
