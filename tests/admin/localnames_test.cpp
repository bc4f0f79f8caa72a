// The local names page against a real web admin: the forms' outcomes, the listing and search,
// the edit pages, and the cross-site rule.
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "admin/render.h"
#include "localnames/local_names_file.h"

namespace sv::testing {
namespace {

using localnames::LocalVerdict;

// Substring test shared by the page checks below.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Reads the verdict from the current snapshot instead of from data(), so the checks see the result
// of each change in the view the look-ups use.
LocalVerdict verdictOf(AdminServer& server, std::string_view name) {
    return server.localNames.snapshot()->find(name).verdict;
}

TEST(LocalNamesPage, FormsSayWhatHappened) {
    AdminServer server;
    Browser browser(server.port());
    // Each step posts one form and names the flash expected on the next /localnames page; the
    // steps run in order and build on each other's state.
    struct Step {
        std::string path;
        httplib::Params form;
        std::string flash;
    } steps[] = {
        {"/localnames/records/create", {{"name", "nas.home.arpa"}, {"type", "A"}, {"ttl", ""}, {"data", "192.168.1.10"}},
         "Local record added"},
        {"/localnames/records/create", {{"name", "nas.home.arpa"}, {"type", "A"}, {"data", "fd00::1"}},
         "Error:  fd00::1 is an IPv6 address: use an AAAA record"},
        {"/localnames/records/create", {{"name", "bad..name"}, {"type", "A"}, {"data", "10.0.0.1"}},
         "Error:  Invalid name: bad..name is not a valid DNS name"},
        {"/localnames/records/create", {{"name", "nas.home.arpa"}, {"type", "CNAME"}, {"data", "x.home.arpa"}},
         "Error:  nas.home.arpa already has records, and a CNAME cannot stand beside other data at the same name (RFC "
         "1034)"},
        {"/localnames/records/create", {{"name", "mail"}, {"type", "MX"}, {"data", "10"}},
         "Error:  MX needs a preference (0 to 65535) and a valid target name: 10 mail.home.arpa"},
        {"/localnames/records/create", {{"name", "t"}, {"type", "TXT"}, {"data", "<b>hi</b>"}}, "Local record added"},
        {"/localnames/zones/create", {{"zone", "Home.Arpa."}}, "Local zone added"},
        {"/localnames/zones/create", {{"zone", "home.arpa"}}, "Error:  The local zone home.arpa is already defined"},
        {"/localnames/forwarders/create", {{"domain", "corp.example"}, {"upstreams", "10.0.0.53, tls://dns.corp.example"}},
         "Forwarder added"},
        {"/localnames/forwarders/create", {{"domain", "lab.example"}, {"upstreams", "10.0.0.53:99999"}},
         "Error:  Unusable upstream server: upstream 10.0.0.53:99999: address 10.0.0.53:99999: invalid port"},
        {"/localnames/forwarders/create", {{"domain", "home.arpa"}, {"upstreams", "192.168.1.1"}},
         "Error:  home.arpa is both a local zone and a forwarder's domain: keep one of them"},
        {"/localnames/import", {{"hosts", "192.168.1.20 printer\n192.168.1.10 nas.home.arpa\n"}},
         "Imported 1 records (1 were already defined)"},
        {"/localnames/import", {{"hosts", "192.168.1.30 tv\nnonsense\n"}},
         "Error:  Nothing was imported: line 2: nonsense is not an IPv4 or IPv6 address"},
        {"/localnames/settings", {{"answer_private_reverse", "on"}, {"publish_ptr", "on"}}, "Local names settings saved"},
        {"/localnames/records/remove", {{"name", "printer"}, {"type", "A"}, {"data", "192.168.1.20"}},
         "Local record removed"},
        {"/localnames/records/remove", {{"name", "printer"}, {"type", "A"}, {"data", "192.168.1.20"}},
         "Error:  That record no longer exists: it may have been removed meanwhile"},
        {"/localnames/forwarders/update",
         {{"old_domain", "corp.example"}, {"domain", "corp.example"}, {"upstreams", "10.0.0.54"}},
         "Forwarder saved"},
        {"/localnames/records/update",
         {{"old_name", "nas.home.arpa"}, {"old_type", "A"}, {"old_data", "192.168.1.10"}, {"name", "nas.home.arpa"},
          {"type", "A"}, {"ttl", "60"}, {"data", "192.168.1.11"}},
         "Local record saved"},
    };
    // Every form, whether it succeeds or fails, redirects to /localnames with a 302, and the flash
    // carries the outcome.
    for (const Step& s : steps) {
        auto r = browser.post(s.path, s.form);
        ASSERT_TRUE(r) << s.path;
        EXPECT_EQ(r->status, 302) << s.path;
        EXPECT_EQ(r->get_header_value("Location"), "/localnames") << s.path;
        // flashOf returns the page's text as it appears in the HTML, so the expected message is
        // escaped the same way before comparing.
        EXPECT_EQ(flashOf(browser.get("/localnames")->body), escapeHTML(s.flash)) << s.path;
    }
    localnames::LocalNamesData d = server.localNames.data();
    EXPECT_EQ(d.records.size(), 2u);
    EXPECT_EQ(d.records[0].data, "192.168.1.11");
    EXPECT_EQ(d.records[0].ttl, 60u);
    // "Home.Arpa." was stored lower-case and without the trailing dot, which is why the second
    // zone form counted as a duplicate.
    EXPECT_EQ(d.zones, std::vector<std::string>{"home.arpa"});
    ASSERT_EQ(d.forwarders.size(), 1u);
    EXPECT_EQ(d.forwarders[0].upstreams, "10.0.0.54");
    EXPECT_TRUE(d.answerPrivateReverse);
    // nas.home.arpa has its own records; other.home.arpa lies in the local zone home.arpa without
    // any, so it gets NxDomain.
    EXPECT_EQ(verdictOf(server, "nas.home.arpa"), LocalVerdict::Records);
    EXPECT_EQ(verdictOf(server, "other.home.arpa"), LocalVerdict::NxDomain);
    EXPECT_EQ(verdictOf(server, "1.1.168.192.in-addr.arpa"), LocalVerdict::NxDomain);
    // The file holds exactly what the page shows.
    EXPECT_EQ(localnames::decodeLocalNames(readAll(server.dir / "localnames.json"), {}).data, d);

    // Both boxes unchecked: the form sends neither.
    browser.post("/localnames/settings", {});
    // Unchecked boxes are not sent by a form, so an empty post turns both settings off.
    EXPECT_FALSE(server.localNames.data().answerPrivateReverse);
    EXPECT_FALSE(server.localNames.data().publishPtr);
}

TEST(LocalNamesPage, ListsSearchesAndEdits) {
    AdminServer server;
    Browser browser(server.port());
    // Data is put in through the localNames object directly, without the forms, so this test
    // checks only the rendering.
    for (const char* line : {"192.168.1.10 nas.home.arpa", "192.168.1.20 printer.home.arpa"})
        ASSERT_FALSE(server.localNames.importHosts(line).error);
    // A TXT value with markup shows that record data is escaped on the page.
    ASSERT_FALSE(server.localNames.addRecord(localnames::makeRecord("t.home.arpa", "TXT", "", "<script>").value));
    ASSERT_FALSE(server.localNames.addForwarder({"corp.example", "10.0.0.53"}));
    // The hosts file's second line is not a valid entry, so its row reports one name and one
    // problem.
    server.dir.write("hosts/lan", "192.168.1.40 camera\nbroken\n");
    server.localNames.refreshHostsFiles();

    std::string page = browser.get("/localnames")->body;
    EXPECT_TRUE(contains(page, "<h1>Local names</h1>"));
    EXPECT_TRUE(contains(page, "href=\"/localnames\" title=\"Manage local names\""));  // the menu entry
    EXPECT_TRUE(contains(page, "<td class=\"record-name\">nas.home.arpa</td>"));
    EXPECT_TRUE(contains(page, "<td class=\"record-name\">printer.home.arpa</td>"));
    // TXT data is shown in quotes, with the quotes written as &#34; and the angle brackets
    // escaped.
    EXPECT_TRUE(contains(page, "<code>&#34;&lt;script&gt;&#34;</code>"));
    EXPECT_FALSE(contains(page, "<script>\""));
    EXPECT_TRUE(contains(page, "<td class=\"forwarder-domain\">corp.example</td>"));
    // The columns are file name, names read and problems, and the first problem's message sits
    // under the count.
    EXPECT_TRUE(contains(page, "<td>lan</td><td>1</td><td>1<br><small class=\"text-muted\">line 2: broken is not"));
    // With fresh data, private reverse answering is off and PTR publishing is on, as the checked
    // attributes show.
    EXPECT_TRUE(contains(page, "name=\"answer_private_reverse\" id=\"answer_private_reverse\">"));  // off
    EXPECT_TRUE(contains(page, "name=\"publish_ptr\" id=\"publish_ptr\" checked>"));

    // The search ignores letter case: PRINTER finds printer.home.arpa, while other records and the
    // forwarders table are left out.
    std::string found = browser.get("/localnames?q=PRINTER")->body;
    EXPECT_TRUE(contains(found, "printer.home.arpa"));
    EXPECT_FALSE(contains(found, "<td class=\"record-name\">nas.home.arpa</td>"));
    EXPECT_FALSE(contains(found, "<td class=\"forwarder-domain\">"));
    // The query is written back into the search box.
    EXPECT_TRUE(contains(found, "value=\"PRINTER\""));
    EXPECT_TRUE(contains(browser.get("/localnames?q=zzz")->body, "No record matches the search."));

    // A record is identified by name, type and data together, and the edit form carries them back
    // as the old_ fields.
    std::string edit = browser.get("/localnames/records/edit?name=nas.home.arpa&type=A&data=192.168.1.10")->body;
    EXPECT_TRUE(contains(edit, "<h1>Edit record</h1>"));
    EXPECT_TRUE(contains(edit, "name=\"old_data\" value=\"192.168.1.10\""));
    EXPECT_TRUE(contains(edit, "<option value=\"A\" selected>A</option>"));
    EXPECT_TRUE(contains(browser.get("/localnames/forwarders/edit?domain=corp.example")->body,
                         "name=\"upstreams\" id=\"forwarder_upstreams\" value=\"10.0.0.53\""));
    // An edit link for a record that does not exist redirects with an error flash instead of
    // showing an empty form.
    auto gone = browser.get("/localnames/records/edit?name=gone&type=A&data=10.0.0.1");
    EXPECT_EQ(gone->status, 302);
    EXPECT_EQ(flashOf(browser.get("/localnames")->body), "Error:  That record no longer exists");
}

TEST(LocalNamesPage, CrossSiteFormsAndDamage) {
    AdminServer server;
    Browser browser(server.port());
    // An Origin from another site must be refused by every local names form.
    httplib::Headers evil{{"Origin", "http://evil.example"}};
    // Each post carries the fields of every form, so each form would have valid input and only the
    // origin check can refuse it.
    for (const char* path : {"/localnames/records/create", "/localnames/zones/create", "/localnames/forwarders/create",
                             "/localnames/import", "/localnames/settings"})
        EXPECT_EQ(browser.post(path, {{"name", "x"}, {"type", "A"}, {"data", "10.0.0.1"}, {"zone", "x"},
                                      {"domain", "x"}, {"upstreams", "10.0.0.1"}, {"hosts", "10.0.0.1 x"},
                                      {"answer_private_reverse", "on"}},
                               evil)
                      ->status,
                  403)
            << path;
    // Nothing changed in memory, and no file was written.
    EXPECT_EQ(server.localNames.data(), localnames::LocalNamesData{});
    EXPECT_FALSE(exists(server.dir / "localnames.json"));

    // A damaged file is reported on the page.
    writeAll(server.dir / "localnames.json", "{not json");
    // Loading again reads the damaged file, and the problem is then reported on the page instead
    // of the load failing silently.
    server.localNames.initialize(server.dir / "localnames.json", server.dir / "hosts");
    std::string page = browser.get("/localnames")->body;
    EXPECT_TRUE(contains(page, "localnames-problem")) << page;
    EXPECT_TRUE(contains(page, "The local names file could not be read whole (not valid JSON"));
}

}  // namespace
}  // namespace sv::testing
