// The web admin end to end: a real server on a free loopback port, a real HTTP client, real
// settings, profile, lists, counters, histories and answer cache behind it.
#include <gtest/gtest.h>

#include <regex>

#include "../dns/wire_builder.h"
#include "admin/base64.h"
#include "admin/cookie_store.h"
#include "admin_fixture.h"

namespace sv {
namespace {

using testing::AdminServer;
using testing::Browser;
using testing::flashOf;
using testing::kPassword;

// Substring test shared by the page checks below.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A refusal is plain text ending in a newline, with nosniff so that a browser does not guess
// another type.
void expectPlainError(const httplib::Result& r, int status, const std::string& body) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body + "\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST(WebAdminAuth, AcceptsOnlyTheAdminWithThePassword) {
    AdminServer server;
    struct Case {
        std::string name;
        std::optional<std::string> authorization;
        int status;
        std::string body;  // for refusals
        bool logged;       // "Auth Error:" line
    };
    // basic base64-encodes "user:password" after the "Basic " scheme word.
    auto basic = [](const std::string& credentials) { return "Basic " + encodeBase64(credentials); };
    // Only the admin user with a wrong password is logged. A missing or malformed header, a
    // missing colon and another user name are refused without a log line. The user name is
    // compared without regard to letter case, and the scheme word is not checked. Undecodable
    // base64 returns the decoder's message as the body.
    const std::vector<Case> cases = {
        {"no header", std::nullopt, 401, "Not authorized", false},
        {"no space", "Basic", 401, "Not authorized", false},
        {"bad base64", "Basic !!!!", 401, "illegal base64 data at input byte 0", false},
        {"missing fill", "Basic YWRtaW4", 401, "illegal base64 data at input byte 4", false},
        {"no colon", basic("admin"), 401, "Not authorized", false},
        {"wrong password", basic("admin:wrong"), 401, "Not authorized", true},
        {"other user", basic("root:" + kPassword), 401, "Not authorized", false},
        {"upper-case user", basic("ADMIN:" + kPassword), 200, "", false},
        {"any scheme word", "Token " + encodeBase64("Admin:" + kPassword), 200, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts are taken before each request, so a case checks only the lines it adds.
        size_t authErrors = server.log.starting(Level::Error, "Auth Error:").size();
        size_t served = server.log.starting(Level::Info, "[GET] /about").size();
        httplib::Client client("127.0.0.1", server.port());
        httplib::Headers headers;
        if (c.authorization) headers.emplace("Authorization", *c.authorization);
        auto r = client.Get("/about", headers);
        ASSERT_TRUE(r);
        // The challenge header is present on every response, accepted or refused.
        EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"Restricted\"");
        if (c.status == 200) {
            EXPECT_EQ(r->status, 200);
            EXPECT_TRUE(contains(r->body, "<h1>About</h1>"));
        } else {
            expectPlainError(r, c.status, c.body);
        }
        auto errors = server.log.starting(Level::Error, "Auth Error:");
        EXPECT_EQ(errors.size() - authErrors, c.logged ? 1u : 0u);
        if (c.logged) {
            // The logged line carries more than the bare prefix.
            EXPECT_GT(errors.back().size(), std::string("Auth Error:").size());
        }
        // Refused requests never reach the request log.
        EXPECT_EQ(server.log.starting(Level::Info, "[GET] /about").size() - served, c.status == 200 ? 1u : 0u);
    }
}

TEST(WebAdminAuth, RepeatedFailuresBackOffWith429AndTheRightPasswordWorksAfterwards) {
    LoginPolicy policy;
    // With two failures allowed, the third failure starts the back-off; all three still get 401,
    // and the fourth request is refused with 429.
    policy.failuresAllowed = 2;
    policy.firstBackOff = std::chrono::seconds(1);
    AdminServer server("127.0.0.1:0", policy);
    Browser guesser(server.port());
    // login here only sets the wrong credentials that every later request of this browser sends.
    guesser.login("admin", "guess");
    Browser admin(server.port());
    auto expectBackOff = [&](Browser& browser, const std::string& seconds) {
        auto r = browser.get("/about");
        expectPlainError(r, 429, "Too Many Requests");
        EXPECT_EQ(r->get_header_value("Retry-After"), seconds);
        EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"Restricted\"");
    };

    for (int i = 0; i < 3; ++i) EXPECT_EQ(guesser.get("/about")->status, 401);
    expectBackOff(guesser, "1");
    expectBackOff(admin, "1");  // the address is held back, whatever it sends
    // Refused without a password check: only the three failures were checked and logged.
    EXPECT_EQ(server.log.starting(Level::Error, "Auth Error:").size(), 3u);
    EXPECT_EQ(server.log.starting(Level::Warn, "Too many failed logins from 127.0.0.1: no password checks for 1 s").size(),
              1u);

    // Failing on after the back-off doubles the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // 1.5 s is past the 1 s hold. Three more failures double the hold to 2 seconds.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(guesser.get("/about")->status, 401);
    expectBackOff(guesser, "2");

    // 2.5 s is past the 2 s hold, so the right password is checked again and accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto page = admin.get("/about");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(contains(page->body, "<h1>About</h1>"));
    // A success clears the count: the next wrong password is a plain 401 again.
    EXPECT_EQ(guesser.get("/about")->status, 401);
}

TEST(WebAdminRouting, RedirectsAssetsAndFallsBackToTheDashboard) {
    AdminServer server;
    httplib::Client anonymous("127.0.0.1", server.port());

    // Before any wrapper: no credentials needed.
    struct Redirect {
        std::string path;
        std::string location;
    };
    // Path cleaning happens before login with a 301: "/assets" gains a slash, ".." and "."
    // segments collapse, a doubled slash is merged, a trailing slash stays, and the query string
    // is kept.
    for (const Redirect& r : std::vector<Redirect>{{"/assets", "/assets/"},
                                                   {"/history/../about?x=1", "/about?x=1"},
                                                   {"//about", "/about"},
                                                   {"/exceptions/./new", "/exceptions/new"},
                                                   {"/a/b/../", "/a/"}}) {
        auto res = anonymous.Get(r.path.c_str());
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->status, 301) << r.path;
        EXPECT_EQ(res->get_header_value("Location"), r.location) << r.path;
    }

    // Assets are served gzip-encoded without a login and without a challenge header.
    auto css = anonymous.Get("/assets/stylesheets/main.css?v=1");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->get_header_value("Content-Encoding"), "gzip");
    EXPECT_FALSE(css->has_header("WWW-Authenticate"));

    // A very long path reaches the wrappers without trouble.
    auto longPath = anonymous.Post(("/" + std::string(7000, 'a')).c_str(), "x=1", "application/x-www-form-urlencoded");
    // A 7000-byte path is not refused by the server itself and reaches the login check.
    ASSERT_TRUE(longPath);
    EXPECT_EQ(longPath->status, 401);

    Browser browser(server.port());
    // Unknown paths, "/exceptions/" with its trailing slash and "/index.html" all fall back to the
    // dashboard.
    for (const char* path : {"/no/such/page", "/exceptions/", "/index.html"}) {
        auto page = browser.get(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(contains(page->body, "<h1>Sorvanta Server</h1>")) << path;
    }
    // No route checks the method.
    auto about = browser.post("/about", {});
    ASSERT_TRUE(about);
    EXPECT_TRUE(contains(about->body, "<h1>About</h1>"));

    // The request log line ends in the duration as "0s", whole milliseconds or decimal seconds.
    std::regex served(R"(\[GET\] /no/such/page \((0s|\d+ms|[\d.]+s)\))");
    auto lines = server.log.starting(Level::Info, "[GET] /no/such/page");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], served)) << lines[0];
    // Asset requests do not reach the request log.
    EXPECT_TRUE(server.log.starting(Level::Info, "[GET] /assets").empty());
    EXPECT_TRUE(server.log.has(Level::Info, "Web Admin Started"));
}

TEST(WebAdminFlash, ShowsTheFirstPendingFlashOnceAndEscapesIt) {
    AdminServer server;
    Browser browser(server.port());

    // A first view without a cookie shows no alert and sets a fresh cookie.
    auto first = browser.get("/");
    ASSERT_TRUE(first);
    EXPECT_EQ(flashOf(first->body), "");
    EXPECT_FALSE(contains(first->body, "alert-dismissible"));
    // Even a page with no flash to show leaves a cookie behind.
    EXPECT_FALSE(browser.cookie.empty());
    std::string setCookie = first->get_header_value("Set-Cookie");
    // Max-Age 2592000 is 30 days of 86400 seconds.
    EXPECT_TRUE(contains(setCookie, "; Path=/; Expires=")) << setCookie;
    EXPECT_TRUE(contains(setCookie, "; Max-Age=2592000")) << setCookie;

    // Two forms without a page in between queue two flashes; only the first is shown.
    auto added = browser.post("/exceptions/create", {{"domain", "one.example"}});
    // A form answers with a redirect and stores its flash in the cookie; it does not render a
    // page.
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 302);
    // This post is refused as invalid and queues an error flash behind the success.
    browser.post("/exceptions/create", {{"domain", "localhost"}});
    auto shown = browser.get("/exceptions");
    EXPECT_EQ(flashOf(shown->body), "Exception created successfully");
    auto after = browser.get("/exceptions");
    // The second queued flash is not shown on the next page: one page view clears the queue.
    EXPECT_EQ(flashOf(after->body), "");

    // A flash is text, not markup.
    CookieStore sameKey(testing::kSessionKey);
    // A cookie sealed with the server's own key passes, so its markup-bearing flash reaches the
    // page and is shown escaped.
    browser.cookie = sameKey.encode({{std::string(CookieStore::kFlashKey), {"<b>bold</b> & more"}}}).value;
    auto escaped = browser.get("/about");
    EXPECT_EQ(flashOf(escaped->body), "&lt;b&gt;bold&lt;/b&gt; &amp; more");
}

TEST(WebAdminFlash, ACookieFromAnotherKeyIsRefusedAfterTheChange) {
    AdminServer server;
    Browser browser(server.port());
    CookieStore otherKey("some other key");
    // The cookie decodes only under the other key, and the server refuses it with a 500.
    browser.cookie = otherKey.encode({}).value;
    std::string bad = browser.cookie;

    expectPlainError(browser.get("/"), 500, "flash cookie: the value is not valid");
    // The form's change is made and saved before the cookie is looked at.
    expectPlainError(browser.post("/exceptions/create", {{"domain", "late.example"}}), 500,
                     "flash cookie: the value is not valid");
    // The exception is added and saved even though the reply is a 500.
    EXPECT_TRUE(server.lists.exceptions.Contains("late.example"));
    // After a refusal no replacement cookie is sent, so the browser keeps the bad one.
    EXPECT_EQ(browser.cookie, bad);  // not replaced
    expectPlainError(browser.get("/settings/edit"), 500, "flash cookie: the value is not valid");
}

struct Saved {
    // The domains in the list's file, read by a fresh store.
    static std::vector<std::string> domains(const std::string& path) {
        // A fresh Store reads only the file, so this shows what was saved, not what is in memory.
        Store fresh(path);
        (void)fresh.Load();  // a list never saved has no file: no domains
        // Sorted, so the comparison does not depend on the store's order.
        std::vector<std::string> items = fresh.ItemsArray();
        std::sort(items.begin(), items.end());
        return items;
    }
};

TEST(WebAdminLists, CreateAndRemoveFlashAndRedirect) {
    AdminServer server;
    Browser browser(server.port());
    struct Case {
        std::string path;
        std::string domain;
        std::string location;
        std::string flash;
        std::vector<std::string> exceptions;  // afterwards, in memory and on disk
        std::vector<std::string> custom;
    };
    // Domains are trimmed and lower-cased. A duplicate add still reports success and keeps a
    // single entry. "localhost" redirects to the new-exception form, while a blank domain
    // redirects to the list. A sentence containing a domain is stored whole. Removing a domain
    // that is not listed still reports success, and removal is also trimmed and lower-cased.
    const std::vector<Case> cases = {
        {"/exceptions/create", "  Ads.Example.com \t", "/exceptions", "Exception created successfully",
         {"ads.example.com"}, {}},
        {"/exceptions/create", "ads.example.com", "/exceptions", "Exception created successfully",
         {"ads.example.com"}, {}},
        {"/exceptions/create", "localhost", "/exceptions/new", "Error:  Invalid Domain Format", {"ads.example.com"}, {}},
        {"/exceptions/create", "   ", "/exceptions", "Error:  Invalid Domain Format", {"ads.example.com"}, {}},
        {"/exceptions/create", "see ads.example.com please", "/exceptions", "Exception created successfully",
         {"ads.example.com", "see ads.example.com please"}, {}},
        {"/exceptions/remove", "not.listed.example", "/exceptions", "Exception removed successfully",
         {"ads.example.com", "see ads.example.com please"}, {}},
        {"/exceptions/remove", " ADS.example.com ", "/exceptions", "Exception removed successfully",
         {"see ads.example.com please"}, {}},
        {"/blocklist/custom/create", "Tracker.Example.NET", "/blocklist/custom",
         "Custom blocklist domain created successfully", {"see ads.example.com please"}, {"tracker.example.net"}},
        {"/blocklist/custom/create", "no-dots", "/blocklist/custom/new", "Error:  Invalid Domain Format",
         {"see ads.example.com please"}, {"tracker.example.net"}},
        {"/blocklist/custom/create", "", "/blocklist/custom", "Error:  Invalid Domain Format",
         {"see ads.example.com please"}, {"tracker.example.net"}},
        {"/blocklist/custom/remove", "tracker.example.net", "/blocklist/custom", "Domain removed from custom blocklist",
         {"see ads.example.com please"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.domain);
        auto r = browser.post(c.path, {{"domain", c.domain}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302);
        EXPECT_EQ(r->get_header_value("Location"), c.location);
        auto page = browser.get(c.location);
        EXPECT_EQ(flashOf(page->body), c.flash);
        std::vector<std::string> exceptions = server.lists.exceptions.ItemsArray();
        std::sort(exceptions.begin(), exceptions.end());
        std::vector<std::string> custom = server.lists.customBlocklist.ItemsArray();
        EXPECT_EQ(exceptions, c.exceptions);
        EXPECT_EQ(custom, c.custom);
        // rfind(..., 0) tests for the "Error" prefix; only successful steps are checked against
        // the files.
        if (c.flash.rfind("Error", 0) != 0) {
            EXPECT_EQ(Saved::domains(server.dir / "exceptions.dat"), c.exceptions);
            EXPECT_EQ(Saved::domains(server.dir / "custom.blocklist.dat"), c.custom);
        }
    }
}

TEST(WebAdminLists, IndexPagesListDomainsInByteOrderWithRemoveForms) {
    AdminServer server;
    // Byte order puts '-' (0x2D) before '.' (0x2E) before 'b' (0x62), so a-b.example comes before
    // a.example, which comes before ab.example.
    for (const char* d : {"ab.example", "a.example", "a-b.example"}) EXPECT_FALSE(server.lists.exceptions.Add(d, domainRegex));
    // Markup in a custom entry checks that the remove form's hidden value is escaped.
    ASSERT_FALSE(server.lists.customBlocklist.Add("x<y>ads.example", domainRegex));
    Browser browser(server.port());

    std::string page = browser.get("/exceptions")->body;
    size_t dash = page.find("<div class=\"domain-name\">a-b.example</div>");
    size_t dot = page.find("<div class=\"domain-name\">a.example</div>");
    size_t ab = page.find("<div class=\"domain-name\">ab.example</div>");
    ASSERT_NE(ab, std::string::npos);
    EXPECT_LT(dash, dot);
    EXPECT_LT(dot, ab);
    EXPECT_TRUE(contains(page, "action=\"/exceptions/remove\""));
    EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"domain\" value=\"a.example\">"));
    EXPECT_TRUE(contains(page, "Are you sure you would like to remove this domain?"));

    std::string custom = browser.get("/blocklist/custom")->body;
    EXPECT_TRUE(contains(custom, "value=\"x&lt;y&gt;ads.example\""));
    EXPECT_FALSE(contains(custom, "x<y>"));
}

TEST(WebAdminLists, DomainCheckShowsEachListAndTheDecision) {
    AdminServer server;
    EXPECT_FALSE(server.lists.customBlocklist.Add("ads.example.com", domainRegex));
    Browser browser(server.port());

    // With no d, or an empty one, only the form is shown and there are no results.
    for (const char* path : {"/domain/check", "/domain/check?d="}) {
        std::string form = browser.get(path)->body;
        EXPECT_TRUE(contains(form, "<h1>Domain Check</h1>")) << path;
        EXPECT_FALSE(contains(form, "Results for")) << path;
    }

    // U+0020 only is trimmed; the letter case stays, so the lower-case list does not match.
    std::string mixed = browser.get("/domain/check?d=+Ads.Example.COM%20&d=second")->body;
    // "+" and %20 both decode to spaces, which are trimmed; the first d is used and its letter
    // case is kept, so the lower-case list entry does not match.
    EXPECT_TRUE(contains(mixed, "Results for <em>Ads.Example.COM</em>"));
    EXPECT_TRUE(contains(mixed, "Found in Custom Blocklist: <strong>false</strong>"));
    EXPECT_TRUE(contains(mixed, "<strong>Relayed!</strong>"));

    std::string blocked = browser.get("/domain/check?d=ads.example.com")->body;
    // The matching list is shown in red (danger) and the others in blue (info).
    EXPECT_TRUE(contains(blocked, "list-group-item-danger\">Found in Custom Blocklist: <strong>true</strong>"));
    EXPECT_TRUE(contains(blocked, "list-group-item-info\">Found in Blocklist: <strong>false</strong>"));
    EXPECT_TRUE(contains(blocked, "<strong>Blocked!</strong>"));
    EXPECT_TRUE(contains(blocked, "<strong>not relayed</strong>"));

    // The form's "d" in a POST body is not read.
    std::string posted = browser.post("/domain/check", {{"d", "ads.example.com"}})->body;
    // Only the query string's d is read, so a posted d gives the bare form.
    EXPECT_FALSE(contains(posted, "Results for"));
}

// A form sent as multipart/form-data (a script's FormData) counts like an URL-encoded one; a
// file part of the same name is no form value.
TEST(WebAdminForms, MultipartBodiesAreReadThroughTheServer) {
    AdminServer server;
    Browser browser(server.port());
    // The file part has a filename and is skipped; the plain part's value is lower-cased like any
    // form value.
    auto r = browser.postMultipart("/exceptions/create", {{"domain", "file.example", "list.txt", "text/plain"},
                                                          {"domain", "Form.Example", "", ""}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_TRUE(server.lists.exceptions.Contains("form.example"));
    EXPECT_FALSE(server.lists.exceptions.Contains("file.example"));
}

TEST(WebAdminSettings, FormAppliesSwitchesAndTheLimitRules) {
    AdminServer server;
    Browser browser(server.port());
    const std::vector<std::string> names = {
        "sorvanta_server_enabled",           "block_server_enabled",
        "cache_server_enabled",              "traverse_blocklist_subdomains",
        "traverse_custom_blocklist_subdomains", "traverse_external_blocklist_subdomains",
        "traverse_exceptions_subdomains",    "traverse_external_exceptions_subdomains",
        "show_request_querystring",          "enable_blocklist"};
    // The switches are read in the same order as names, so a case can compare them against one
    // vector.
    auto switches = [&](const Settings& s) {
        return std::vector<bool>{s.FilteringEnabled,
                                 s.BlockServerEnabled,
                                 s.CacheServerEnabled,
                                 s.TraverseBlocklistSubdomains,
                                 s.TraverseCustomBlocklistSubdomains,
                                 s.TraverseExternalBlocklistSubdomains,
                                 s.TraverseExceptionsSubdomains,
                                 s.TraverseExternalExceptionsSubdomains,
                                 s.ShowRequestQuerystring,
                                 s.EnableBlocklist};
    };
    // Reads the settings file back; while no file exists, the defaults are returned.
    auto saved = [&] {
        Settings fromFile(server.dir / "settings.dat");
        (void)fromFile.Load();  // defaults while there is no file yet
        return std::make_pair(switches(fromFile), fromFile.HistoryLimit.load());
    };

    struct Case {
        std::string name;
        std::string value;  // given to every switch; "" leaves them out
        std::string limit;
        std::string flash;
        bool on;
        int64_t liveLimit;
        bool written;
    };
    // A switch is on only for the exact value "on", so "ON" and "true" count as off. A limit must
    // parse whole as an integer no greater than 1000: a sign is allowed and a leading space is
    // not, while zero and negative values pass. A rejected limit still applies the switches live
    // but writes nothing.
    const std::vector<Case> cases = {
        {"all unchecked, 100", "", "100", "Settings saved", false, 100, true},
        {"all on, 1000", "on", "1000", "Settings saved", true, 1000, true},
        {"1001", "", "1001", "Error:  History Limit must not exceed 1000", false, 1000, false},
        {"letters", "on", "ten", "Error:  Invalid History Limit", true, 1000, false},
        {"empty", "on", "", "Error:  Invalid History Limit", true, 1000, false},
        {"leading space", "on", " 5", "Error:  Invalid History Limit", true, 1000, false},
        {"out of range", "on", "99999999999999999999", "Error:  Invalid History Limit", true, 1000, false},
        {"capital ON counts as off", "ON", "0", "Settings saved", false, 0, true},
        {"true counts as off", "true", "-5", "Settings saved", false, -5, true},
        {"plus sign", "on", "+7", "Settings saved", true, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = saved();
        httplib::Params form{{"history_limit", c.limit}};
        // An empty value sends no switch fields at all, which the form reads as every switch off.
        if (!c.value.empty())
            for (const std::string& n : names) form.emplace(n, c.value);
        auto r = browser.post("/settings/update", form);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302);
        EXPECT_EQ(r->get_header_value("Location"), "/settings/edit");
        std::string page = browser.get("/settings/edit")->body;
        EXPECT_EQ(flashOf(page), c.flash);

        // The switches are live either way, and the form shows them.
        EXPECT_EQ(switches(server.settings), std::vector<bool>(names.size(), c.on));
        // The page's checked attribute follows the live switch state.
        EXPECT_EQ(contains(page, "name=\"enable_blocklist\" id=\"enable_blocklist\" checked>"), c.on);
        EXPECT_EQ(server.settings.HistoryLimit.load(), c.liveLimit);
        // The live limit is also applied to the request history.
        EXPECT_EQ(server.histories.requestHistory.GetLimit(), c.liveLimit);
        EXPECT_TRUE(contains(page, "value=\"" + std::to_string(c.liveLimit) + "\""));
        auto after = saved();
        // The file matches the live state only when the form was accepted; otherwise it stays as
        // it was before the post.
        if (c.written) {
            EXPECT_EQ(after, std::make_pair(switches(server.settings), c.liveLimit));
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST(WebAdminSettings, TheSameLimitLeavesTheHistoriesAlone) {
    AdminServer server;
    Browser browser(server.port());
    // 50 is the stored limit, so posting 50 again leaves the resized history untouched at 7.
    server.histories.queryHistory.SetLimit(7);  // differs from the record's 50 on purpose
    auto r = browser.post("/settings/update", {{"history_limit", "50"}, {"enable_blocklist", "on"}});
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(server.histories.queryHistory.GetLimit(), 7);
    EXPECT_EQ(flashOf(browser.get("/settings/edit")->body), "Settings saved");
}

TEST(WebAdminProfile, ChangesThePasswordAfterTheChecks) {
    AdminServer server;
    Browser browser(server.port());
    struct Case {
        std::string password;
        std::string confirm;
        std::string flash;
    };
    // A password of spaces only counts as blank, and the confirmation is compared with letter
    // case.
    for (const Case& c : std::vector<Case>{{"", "", "Error:  Password cannot be blank"},
                                           {"   ", "", "Error:  Password cannot be blank"},
                                           {"new-one", "new-One", "Error:  confirm password does not match"}}) {
        auto r = browser.post("/profile/update", {{"password", c.password}, {"confirm_password", c.confirm}});
        EXPECT_EQ(r->get_header_value("Location"), "/profile/edit");
        EXPECT_EQ(flashOf(browser.get("/profile/edit")->body), c.flash);
    }

    // The password is trimmed before the comparison, so "  new secret  " matches "new secret" and
    // is saved trimmed.
    auto saved = browser.post("/profile/update", {{"password", "  new secret  "}, {"confirm_password", "new secret"}});
    EXPECT_EQ(saved->status, 302);
    // The new password takes effect at once, so the redirect target asks for it.
    EXPECT_EQ(saved->get_header_value("Location"), "/");
    // The redirect is refused until the new password is given; the flash waits in the cookie.
    EXPECT_EQ(browser.get("/")->status, 401);
    // The flash was stored in the cookie with the 302 and survives the 401 until a page is finally
    // shown.
    browser.login("admin", "new secret");
    EXPECT_EQ(flashOf(browser.get("/")->body), "Profile saved");

    // The profile file checks the new password.
    Profile fromFile(server.dir / "profile.dat");
    ASSERT_FALSE(fromFile.Load());
    EXPECT_TRUE(fromFile.CheckPassword("new secret").first);
}

TEST(WebAdminPages, ShowFiguresHistoriesAndTheCache) {
    AdminServer server;
    server.stats.Set("Queries", 1234567);
    server.stats.Set("block.server.gif", 1000);
    server.stats.Set("cache.server.hits", 42);
    // An uptime of one hour, so About shows "1h 0m" followed by the seconds.
    server.status.setTimes(Clock::now() - std::chrono::hours(1), Clock::now());
    Browser browser(server.port());

    std::string dashboard = browser.get("/")->body;
    // Large counts get thousands separators, 1234567 becoming "1,234,567".
    EXPECT_TRUE(contains(dashboard, "<span class=\"badge\">1,234,567</span>Queries"));
    EXPECT_TRUE(contains(dashboard, "<span class=\"badge\">0</span>Blocklist"));
    // No update link appears on the dashboard with these stats.
    EXPECT_FALSE(contains(dashboard, "/blocklist/update"));
    EXPECT_TRUE(contains(browser.get("/blockserver")->body, "<span class=\"badge\">1,000</span>GIF"));
    std::string cacheServer = browser.get("/cacheserver")->body;
    EXPECT_TRUE(contains(cacheServer, "<span class=\"badge\">42</span>Hits"));
    EXPECT_TRUE(contains(cacheServer, "<span class=\"badge\">0</span>Items"));

    std::string about = browser.get("/about")->body;
    EXPECT_TRUE(contains(about, "<dd>1.2.0</dd>"));
    EXPECT_TRUE(std::regex_search(about, std::regex(R"(<dd>1h 0m \ds</dd>)"))) << about;
    EXPECT_TRUE(std::regex_search(about, std::regex(R"(>[\d,]+ bytes</dd>)")));

    // 50 is the default history limit shown in the heading.
    EXPECT_TRUE(contains(browser.get("/history/query")->body,
                         "Query History<small>(Last 50)</small></h1>\n</div>\n<pre class=\"history\">No Recent Queries</pre>"));
    server.histories.queryHistory.Add(newHistoryItem(1, "older.example", "127.0.0.1:5000", ""));
    // The newest entry is listed first, and its note is escaped.
    server.histories.queryHistory.Add(newHistoryItem(2, "newer.example", "127.0.0.1:5000", "<note>"));
    std::string queries = browser.get("/history/query")->body;
    size_t newer = queries.find("(2) newer.example &lt;note&gt;\n");
    size_t older = queries.find("(1) older.example \n");
    ASSERT_NE(older, std::string::npos) << queries;
    EXPECT_LT(newer, older);
    EXPECT_TRUE(contains(browser.get("/history/requests")->body, "No Recent Requests"));

    EXPECT_TRUE(contains(browser.get("/history/cache")->body, "No Cached Items"));
    // A cached negative answer shows NXDOMAIN as its only value.
    auto nx = dns::test::Wire().header(7, 0x8183, 1).question("gone.example", 1).b;
    // The entry's anchor is the key with dots and spaces turned into dashes: "gone.example. IN A"
    // becomes "gone-example--IN-A", followed by "-data".
    server.cache.store("gone.example. IN A", std::string(nx.begin(), nx.end()), std::chrono::seconds(60));
    std::string cache = browser.get("/history/cache")->body;
    EXPECT_TRUE(contains(cache, "href=\"#gone-example--IN-A-data\"")) << cache;
    EXPECT_TRUE(contains(cache, "id=\"gone-example--IN-A-data\""));
    EXPECT_TRUE(contains(cache, "NXDOMAIN<br>"));
}

TEST(WebAdminUpdate, StartsTheRunAndRedirectsAtOnce) {
    AdminServer server;
    Browser browser(server.port());
    // The run is started and the reply is an immediate redirect to the dashboard, with no wait for
    // the run to finish.
    auto r = browser.get("/blocklist/update");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    EXPECT_EQ(server.updates.load(), 1);
    // No Set-Cookie header is sent, so no flash was queued.
    EXPECT_FALSE(r->has_header("Set-Cookie"));  // no flash
}

TEST(WebAdminRecovery, AFailingHandlerGets500AndTheServerGoesOn) {
    AdminServer server;
    // The exception thrown by the handler is caught: the client gets a plain 500, and the error is
    // logged.
    server.onUpdate = [] { throw std::runtime_error("update could not start"); };
    Browser browser(server.port());
    auto r = browser.get("/blocklist/update");
    expectPlainError(r, 500, "Internal Server Error");
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"Restricted\"");
    EXPECT_FALSE(r->has_header("Location"));
    EXPECT_TRUE(server.log.has(Level::Error, "Unrecoverable error: update could not start"));
    // The failed request still gets its one line in the request log.
    EXPECT_EQ(server.log.starting(Level::Info, "[GET] /blocklist/update").size(), 1u);
    // The server keeps serving after the failure.
    EXPECT_EQ(browser.get("/")->status, 200);
}

TEST(WebAdminSources, AddAndRemoveFormsKeepTheSourcesFile) {
    AdminServer server;
    Browser browser(server.port());
    struct Case {
        std::string path;
        std::string url;
        std::string flash;
        std::vector<std::string> urls;  // afterwards, in memory and in the file
    };
    // URLs are trimmed. A duplicate is refused, and only http and https schemes are accepted,
    // while a loopback address passes. Each change is saved to the sources file.
    const std::vector<Case> cases = {
        {"/blocklist/sources/create", " https://lists.example.org/hosts ",
         "Blocklist source added: it is fetched at the next update", {"https://lists.example.org/hosts"}},
        {"/blocklist/sources/create", "https://lists.example.org/hosts", "Error:  This source is already listed",
         {"https://lists.example.org/hosts"}},
        {"/blocklist/sources/create", "file:///etc/passwd", "Error:  Invalid URL: use an http:// or https:// address",
         {"https://lists.example.org/hosts"}},
        {"/blocklist/sources/create", "http://127.0.0.1:8/a.txt", "Blocklist source added: it is fetched at the next update",
         {"https://lists.example.org/hosts", "http://127.0.0.1:8/a.txt"}},
        {"/blocklist/sources/remove", "https://lists.example.org/hosts", "Blocklist source removed",
         {"http://127.0.0.1:8/a.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.url);
        auto r = browser.post(c.path, {{"url", c.url}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302);
        EXPECT_EQ(r->get_header_value("Location"), "/blocklist/sources");
        EXPECT_EQ(flashOf(browser.get("/blocklist/sources")->body), c.flash);
        std::vector<std::string> urls, saved;
        for (const auto& s : server.sources.List()) urls.push_back(s.url);
        // A second BlocklistSources reads the file alone, showing what was saved.
        BlocklistSources reread;
        reread.initialize(server.dir / "blocklist.sources", "");
        for (const auto& s : reread.List()) saved.push_back(s.url);
        EXPECT_EQ(urls, c.urls);
        EXPECT_EQ(saved, c.urls);
    }

    BlocklistSource seen;
    seen.url = "http://127.0.0.1:8/a.txt";
    seen.names = 12345;
    seen.lastError = "Get \"x\": <refused>";
    // Record stores a fetch result, which the page then shows: the name count with separators and
    // the error escaped.
    server.sources.Record(seen);
    std::string page = browser.get("/blocklist/sources")->body;
    EXPECT_TRUE(contains(page, "<td class=\"source-names\">12,345</td>"));
    EXPECT_TRUE(contains(page, "&lt;refused&gt;"));
    EXPECT_TRUE(contains(page, "action=\"/blocklist/update\""));
    EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"url\" value=\"http://127.0.0.1:8/a.txt\">"));
    EXPECT_TRUE(contains(page, "href=\"/blocklist/sources\""));  // the menu entry

    // The same cross-site rule as every other form.
    httplib::Headers evil{{"Origin", "http://evil.example"}};
    // Both source forms get the same 403 for a foreign Origin, and the source list is left
    // unchanged.
    EXPECT_EQ(browser.post("/blocklist/sources/create", {{"url", "http://127.0.0.1:8/b"}}, evil)->status, 403);
    EXPECT_EQ(browser.post("/blocklist/sources/remove", {{"url", "http://127.0.0.1:8/a.txt"}}, evil)->status, 403);
    EXPECT_EQ(server.sources.List().size(), 1u);
    Browser stranger(server.port(), false);
    // The sources page is behind the login too.
    EXPECT_EQ(stranger.get("/blocklist/sources")->status, 401);
}

// With every listener up and the sources fetched the dashboard carries no notice; a listener that
// could not listen and sources that all failed each get one, and the gauge follows the listeners.
TEST(WebAdminNotices, ListenersAndFailingSourcesOnTheDashboardAndInTheMetrics) {
    AdminServer server;
    Browser browser(server.port());
    // Five listeners are marked, yet the check below expects web_admin to report 1 as well.
    for (Listener l : {Listener::DnsUdp4, Listener::DnsUdp6, Listener::DnsTcp4, Listener::DnsTcp6, Listener::BlockServer})
        server.listeners.markListening(l);
    ASSERT_FALSE(server.sources.Add("https://lists.example.org/hosts"));
    std::string page = browser.get("/")->body;
    EXPECT_FALSE(contains(page, "alert")) << page;
    std::string metrics = browser.get("/metrics")->body;
    for (const char* name : {"dns_udp4", "dns_udp6", "dns_tcp4", "dns_tcp6", "block_server", "web_admin"})
        EXPECT_TRUE(contains(metrics, std::string("sorvanta_listener_up{listener=\"") + name + "\"} 1\n")) << name;
    // The sources page reports "never" until a run succeeds.
    EXPECT_TRUE(contains(browser.get("/blocklist/sources")->body, "last successful update: never."));

    // The failure text holds markup, and the dashboard notice shows it escaped.
    server.listeners.markFailed(Listener::DnsUdp4, "port 53 is in use by another program (dns<masq>, pid 1234)");
    BlocklistSource failed = server.sources.List()[0];
    // The only source failed, so every source failed, which raises the dashboard notice along with
    // the first error.
    failed.recordFailure("Get \"https://lists.example.org/hosts\": HTTP status 503", 1700000000);
    server.sources.Record(failed);
    page = browser.get("/")->body;
    EXPECT_TRUE(contains(page, "<div class=\"alert alert-danger notice\" role=\"alert\"><strong>DNS server (UDP, "
                               "IPv4)</strong> is not listening: port 53 is in use by another program (dns&lt;masq&gt;, "
                               "pid 1234)</div>"))
        << page;
    EXPECT_TRUE(contains(page, "<strong>Every blocklist source failed at the last update.</strong> The blocklist is "
                               "not being refreshed. First error: Get &#34;https://lists.example.org/hosts&#34;: HTTP "
                               "status 503 <a href=\"/blocklist/sources\" class=\"alert-link\">Blocklist sources</a>"))
        << page;
    metrics = browser.get("/metrics")->body;
    // The gauge follows each listener: only the failed one drops to 0.
    EXPECT_TRUE(contains(metrics, "sorvanta_listener_up{listener=\"dns_udp4\"} 0\n"));
    EXPECT_TRUE(contains(metrics, "sorvanta_listener_up{listener=\"dns_tcp4\"} 1\n"));

    // A successful run sets the time that the sources page shows.
    server.status.recordUpdateRun(true);
    EXPECT_TRUE(contains(browser.get("/blocklist/sources")->body,
                         "last successful update: " + formatDisplayTime(*server.status.LastSuccessfulUpdate()) + "."));
}

TEST(WebAdminCrossSite, RefusesStateChangesFromOtherSites) {
    AdminServer server;
    Browser browser(server.port());
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string name;
        httplib::Headers headers;
        int status;
    };
    // An Origin of "null" is refused, and an Origin decides the request even when a matching
    // Referer is present. A request with neither header is let through, as a script's would be.
    const std::vector<Case> cases = {
        {"other origin", {{"Origin", "http://evil.example"}}, 403},
        {"opaque origin", {{"Origin", "null"}}, 403},
        {"other referer", {{"Referer", "http://evil.example/page"}}, 403},
        {"origin wins over referer", {{"Origin", "http://evil.example"}, {"Referer", own + "/exceptions/new"}}, 403},
        {"own origin", {{"Origin", own}}, 302},
        {"own referer", {{"Referer", own + "/exceptions/new"}}, 302},
        {"neither (a script)", {}, 302},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the domain first makes each case start without it, so Contains shows whether
        // this post got through.
        server.lists.exceptions.Remove("cross.example");
        auto r = browser.post("/exceptions/create", {{"domain", "cross.example"}}, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(server.lists.exceptions.Contains("cross.example"), c.status == 302);
    }
    // Settings, profile and the update are guarded alike; pages are not.
    httplib::Headers evil{{"Origin", "http://evil.example"}};
    EXPECT_EQ(browser.post("/settings/update", {{"history_limit", "5"}}, evil)->status, 403);
    EXPECT_EQ(browser.post("/profile/update", {{"password", "x"}, {"confirm_password", "x"}}, evil)->status, 403);
    EXPECT_EQ(browser.get("/blocklist/update", evil)->status, 403);
    // The refused update did not start a run, and the limit stays at 50.
    EXPECT_EQ(server.updates.load(), 0);
    EXPECT_EQ(server.settings.HistoryLimit.load(), 50);
    // Plain page views are not guarded.
    EXPECT_EQ(browser.get("/exceptions", evil)->status, 200);
}

TEST(WebAdminListener, ABusyPortIsLoggedAsCritical) {
    AdminServer first;
    const std::string listen = "127.0.0.1:" + std::to_string(first.port());
    Config config{""};
    config.set("HttpListen", listen);
    // A second admin is pointed at the first one's port and shares its objects; the bind failure
    // is read from first.log.
    WebAdmin second(AdminContext{config, first.settings, first.profile, first.status, first.lists, first.stats,
                                 first.histories, first.cache, testing::kSessionKey, {}});
    // startWebAdmin returns false when it cannot listen, and the failure is logged as Critical.
    EXPECT_FALSE(second.startWebAdmin());
    EXPECT_EQ(first.log.starting(Level::Critical, "listen tcp " + listen + ": bind: ").size(), 1u);

    Config bad{""};
    // An address with no port is refused before any bind is tried, with its own Critical message.
    bad.set("HttpListen", "no-port");
    WebAdmin third(AdminContext{bad, first.settings, first.profile, first.status, first.lists, first.stats,
                                first.histories, first.cache, testing::kSessionKey, {}});
    EXPECT_FALSE(third.startWebAdmin());
    EXPECT_TRUE(first.log.has(Level::Critical, "listen tcp no-port: address no-port: missing port in address"));
}

}  // namespace
}  // namespace sv
