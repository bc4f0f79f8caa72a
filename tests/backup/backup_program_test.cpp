// Backup and restore through the real program: a backup taken on one server and restored on a
// fresh one gives the same pages and the same DNS answers without a restart; a damaged archive
// changes nothing on the server it is given to.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "dns/fake_upstream.h"
#include "support/running_server.h"

namespace sv {
namespace {

using testing::RunningServer;
namespace fs = std::filesystem;

// The pages whose content is the restored data, and names whose answers depend on it.
const char* const kPages[] = {"/exceptions", "/blocklist/custom", "/settings/edit", "/localnames", "/blocklist/sources",
                              "/tokens"};
const char* const kNames[] = {"ads.example.com",      "sub.ads.example.com", "fine.ads.example.com",
                              "tracker.example.net",  "allowed.example.org", "fine.example.org"};

std::map<std::string, std::string> answers(RunningServer& s) {
    std::map<std::string, std::string> out;
    for (const char* name : kNames) out[name] = s.dig(name);
    return out;
}

// The pages, without what is this machine's own: when its downloaded blocklist was last updated,
// and where its data folder is.
std::map<std::string, std::string> pages(RunningServer& s) {
    std::map<std::string, std::string> out;
    for (const char* path : kPages) {
        std::string page = s.page(path);
        size_t at = page.find("last successful update: ");
        if (at != std::string::npos) page.erase(at, page.find("</p>", at) - at);
        for (at = page.find(s.root()); at != std::string::npos; at = page.find(s.root())) page.replace(at, s.root().size(), "<root>");
        out[path] = page;
    }
    return out;
}

// Until an update run has tried the (unreachable) source, whose outcome the sources page shows.
bool sourceTried(RunningServer& s) {
    for (int i = 0; i < 300; ++i) {
        httplib::Result r = s.request("GET", "/api/v1/sources");
        if (r && r->body.find("\"lastError\":null") == std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A failed download's text carries how long the attempt took ("after 5 ms"), which two servers
// never share.
std::string withoutTimings(const std::string& page) {
    static const std::regex took("after [0-9]+ ms");
    return std::regex_replace(page, took, "after … ms");
}

// Page by page, naming only the pages that differ.
void expectSamePages(const std::map<std::string, std::string>& gotPages, const std::map<std::string, std::string>& wantPages) {
    std::map<std::string, std::string> got;
    for (const auto& [path, page] : gotPages) got[path] = withoutTimings(page);
    for (const auto& [path, wantPage] : wantPages) {
        const std::string page = withoutTimings(wantPage);
        auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << path << " missing";
            continue;
        }
        if (it->second == page) continue;
        size_t at = 0;
        while (at < page.size() && at < it->second.size() && page[at] == it->second[at]) ++at;
        const size_t from = at > 120 ? at - 120 : 0;
        ADD_FAILURE() << path << " differs at byte " << at << ":\n got: " << it->second.substr(from, 240)
                      << "\nwant: " << page.substr(from, 240);

    }
}

// Every data file but the automatic backups, the log and the query log (which no backup holds),
// with its bytes.
std::map<std::string, std::string> dataFiles(const RunningServer& s) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(s.root())) {
        std::string path = e.path().string();
        if (e.is_regular_file() && path.find("/backups/") == std::string::npos && path.find("/logs/") == std::string::npos &&
            path.find("/querylog.db") == std::string::npos)
            out[path.substr(s.root().size())] = testing::readAll(path);
    }
    return out;
}

// Lists, settings, local names, sources and a token, through the pages and the API.
void fill(RunningServer& s) {
    ASSERT_EQ(s.request("POST", "/api/v1/custom-blocklist", R"({"domain": "ads.example.com"})")->status, 201);
    ASSERT_EQ(s.request("POST", "/api/v1/exceptions", R"({"domain": "fine.ads.example.com"})")->status, 201);
    ASSERT_EQ(s.request("PATCH", "/api/v1/settings",
                        R"({"TraverseCustomBlocklistSubdomains": true, "BlockServerEnabled": false, "HistoryLimit": 20})")
                  ->status,
              200);
    ASSERT_EQ(s.request("POST", "/api/v1/local-names/records",
                        R"({"name": "nas.home.arpa", "type": "A", "data": "192.168.1.10"})")->status,
              201);
    ASSERT_EQ(s.request("POST", "/api/v1/sources", R"({"url": "http://127.0.0.1:9/hosts"})")->status, 201);
    ASSERT_FALSE(s.makeToken("dashboard", "read-only").empty());
    ASSERT_EQ(s.request("POST", "/profile/update", "password=changed-Secret&confirm_password=changed-Secret",
                        "application/x-www-form-urlencoded")->status,
              302);
}

TEST(BackupProgram, RestoreOnAFreshServerGivesTheSamePagesAndAnswers) {
    dns::test::FakeUpstream upstream;
    RunningServer primary("first-Secret", upstream.port());
    std::string why;
    ASSERT_TRUE(primary.start(&why)) << why;
    testing::writeAll(primary.data("external/more.blk"), "tracker.example.net\n");
    fill(primary);
    primary.setPassword("changed-Secret");
    // The external list files are read at the start.
    primary.stop();
    ASSERT_TRUE(primary.start(&why)) << why;

    RunningServer fresh("fresh-Secret", upstream.port());
    ASSERT_TRUE(fresh.start(&why)) << why;
    EXPECT_NE(answers(fresh), answers(primary)) << "the two differ before the restore";

    // Taken through the Backup page's download, as a person does.
    httplib::Result download = primary.request("GET", "/backup/download");
    ASSERT_TRUE(download);
    ASSERT_EQ(download->status, 200);
    EXPECT_EQ(download->get_header_value("Content-Type"), "application/gzip");
    EXPECT_NE(download->get_header_value("Content-Disposition").find("sorvanta-backup-"), std::string::npos);
    const std::string archive = download->body;

    httplib::Result restored = fresh.request("POST", "/api/v1/restore", archive, "application/gzip");
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->status, 200) << restored->body;

    // The password is the primary's now; the fresh server's own no longer works.
    EXPECT_EQ(fresh.request("GET", "/api/v1/summary")->status, 401);
    fresh.setPassword("changed-Secret");
    // New sources start an update run; the primary's own runs one now too, so both pages show a
    // tried source.
    ASSERT_EQ(primary.request("POST", "/api/v1/sources/refresh")->status, 202);
    ASSERT_TRUE(sourceTried(primary));
    ASSERT_TRUE(sourceTried(fresh));
    expectSamePages(pages(fresh), pages(primary));
    EXPECT_EQ(answers(fresh), answers(primary));
    EXPECT_EQ(answers(fresh)["sub.ads.example.com"], "NXDOMAIN") << "blocked through the restored settings";
    EXPECT_EQ(answers(fresh)["fine.ads.example.com"], "NOERROR\nfine.ads.example.com. IN A 192.0.2.1");
    EXPECT_EQ(answers(fresh)["tracker.example.net"], "NXDOMAIN") << "the external list came along";

    // A damaged archive changes nothing: not the files, not the pages, not the answers.
    const auto files = dataFiles(fresh);
    const auto shown = pages(fresh);
    std::string flipped = archive;
    flipped[flipped.size() / 2] ^= 0x20;
    for (const std::string& bad : {flipped, archive.substr(0, archive.size() / 3), std::string("junk")}) {
        httplib::Result r = fresh.request("POST", "/api/v1/restore", bad, "application/gzip");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422) << r->body;
        EXPECT_NE(r->body.find("backup_damaged"), std::string::npos) << r->body;
        // Through the page's upload too.
        httplib::Client c("127.0.0.1", fresh.adminPort());
        c.set_basic_auth("admin", "changed-Secret");
        httplib::MultipartFormDataItems form = {{"backup", bad, "backup.tar.gz", "application/gzip"}};
        httplib::Result page = c.Post("/backup/restore", form);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 302);
    }
    EXPECT_EQ(dataFiles(fresh), files);
    expectSamePages(pages(fresh), shown);
    EXPECT_EQ(answers(fresh), answers(primary));
}

}  // namespace
}  // namespace sv
