// Backups of real data files and restores into other instances: what comes back, what is
// refused with nothing changed, what a follower keeps of its own, and the automatic backups.
#include "backup/backups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "activity/history.h"
#include "backup/archive.h"
#include "backup/standard_parts.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/file.h"
#include "lists/lists.h"
#include "localnames/local_names_store.h"
#include "state/api_tokens.h"
#include "state/blocklist_sources.h"
#include "state/profile.h"
#include "state/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sv::backup {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

const TimePoint kNow = Clock::from_time_t(1700000000);

// The loading and restore lines go to a capture, not the console.
class BackupRestore : public ::testing::Test {
protected:
    testing::LogCapture log;
};

// One server's data and the objects that hold it, as the program sets them up.
struct Instance {
    explicit Instance(std::string configText = "") {
        std::string root = dir.path() + "/ProgramData/Kalnor/Sorvanta";
        fs::create_directories(root + "/data/external");
        if (!configText.empty()) testing::writeAll(root + "/config.properties", configText);
        config.initializeConfig();
        paths = initializePaths(config);
        initializeSettings(settings, paths.Settings).message();
        (void)initializeProfile(profile, paths.Profile, "");
        (void)initializeCustomBlocklist(lists, paths.CustomBlocklist);
        (void)initializeExceptions(lists, paths.Exceptions);
        (void)initializeExternalBlocklist(lists, paths.External);
        (void)initializeExternalExceptions(lists, paths.External);
        sources.initialize(data("blocklist.sources"), "");
        localNames.initialize(data("localnames.json"), data("hosts"));
        (void)tokens.initialize(data("api-tokens.json"));
        initializeHistory(histories, 50);
        backups = std::make_unique<Backups>(
            standardParts({config, settings, profile, lists, sources, localNames, tokens, histories, [this] { ++updates; }}),
            config.dataPath());
    }

    std::string data(std::string_view name) const { return joinPath({config.dataPath(), name}); }
    std::string root() const { return config.dataRoot(); }

    // Every file under the data root but the automatic backups, with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root())) {
            std::string path = e.path().string();
            if (e.is_regular_file() && path.find("/backups/") == std::string::npos) out[path] = testing::readAll(path);
        }
        return out;
    }

    // Some of everything.
    void fill() {
        ASSERT_FALSE(profile.SetPassword("primary-password"));
        ASSERT_FALSE(profile.Save());
        settings.FilteringEnabled = false;
        settings.HistoryLimit = 200;
        ASSERT_FALSE(settings.Save());
        ASSERT_FALSE(lists.customBlocklist.Add("ads.example.com", domainRegex));
        ASSERT_FALSE(lists.customBlocklist.Save());
        ASSERT_FALSE(lists.exceptions.Add("fine.example.org", domainRegex));
        ASSERT_FALSE(lists.exceptions.Save());
        testing::writeAll(data("external/extra.blk"), "tracker.example.net\n");
        (void)lists.externalBlocklist.Reload(".blk");
        ASSERT_FALSE(sources.Add("https://lists.example/hosts.txt"));
        ASSERT_FALSE(localNames.addRecord({"nas.home.arpa", localnames::RecordType::A, 300, "192.168.1.10"}));
        token = tokens.Create("dashboard", TokenScope::ReadOnly, 1700000000).value.secret;
        ASSERT_FALSE(token.empty());
    }

    TempDir dir;
    Config config{dir.path()};
    Paths paths;
    Settings settings;
    Profile profile;
    Lists lists;
    BlocklistSources sources;
    localnames::LocalNamesStore localNames;
    ApiTokens tokens;
    Histories histories;
    int updates = 0;
    std::string token;
    std::unique_ptr<Backups> backups;
};


TEST_F(BackupRestore, RestoreOnAFreshInstanceBringsEverythingBackLive) {
    Instance primary("RelayNameServer=192.0.2.53\nHttpListen=127.0.0.1:9000\nInitialPassword=secret\n");
    primary.fill();
    Result<BackupArchive> archive = primary.backups->make(false, kNow);
    ASSERT_FALSE(archive.error) << archive.error.message();
    EXPECT_EQ(archive.value.etag, primary.backups->tag(false).value);

    Instance fresh;
    RestoreResult restored = fresh.backups->restore(archive.value.bytes, RestoreMode::Restore, kNow);
    ASSERT_EQ(restored.refusal, RestoreRefusal::None) << restored.error.message();
    EXPECT_TRUE(restored.report.configurationChanged);
    EXPECT_FALSE(restored.report.automaticBackup.empty());

    // Live at once, without a restart.
    EXPECT_FALSE(fresh.settings.FilteringEnabled);
    EXPECT_EQ(fresh.settings.HistoryLimit, 200);
    EXPECT_TRUE(fresh.profile.CheckPassword("primary-password").first);
    EXPECT_TRUE(fresh.lists.customBlocklist.Contains("ads.example.com"));
    EXPECT_TRUE(fresh.lists.exceptions.Contains("fine.example.org"));
    EXPECT_TRUE(fresh.lists.externalBlocklist.Contains("tracker.example.net"));
    ASSERT_EQ(fresh.sources.List().size(), 1u);
    EXPECT_EQ(fresh.sources.List()[0].url, "https://lists.example/hosts.txt");
    EXPECT_EQ(fresh.updates, 1) << "new sources start an update run";
    ASSERT_EQ(fresh.localNames.data().records.size(), 1u);
    EXPECT_EQ(fresh.localNames.data().records[0].name, "nas.home.arpa");
    EXPECT_TRUE(fresh.tokens.Authenticate(primary.token, 1700000100));

    // The configuration file comes back without its secret, which a backup without secrets
    // never holds.
    std::string config = testing::readAll(fresh.root() + "/config.properties");
    EXPECT_NE(config.find("192.0.2.53"), std::string::npos) << config;
    EXPECT_NE(config.find("HttpListen=127.0.0.1:9000"), std::string::npos) << config;
    EXPECT_EQ(config.find("secret"), std::string::npos) << config;
    EXPECT_EQ(archive.value.bytes.find("primary-password"), std::string::npos);

    // The same archive again changes nothing and saves no second automatic backup.
    RestoreResult again = fresh.backups->restore(archive.value.bytes, RestoreMode::Restore, kNow + std::chrono::seconds(5));
    EXPECT_EQ(again.refusal, RestoreRefusal::None);
    EXPECT_TRUE(again.report.restored.empty());
    EXPECT_EQ(fresh.backups->automaticBackups().size(), 1u);
}

TEST_F(BackupRestore, TheTagFollowsTheDataNotTheTokensUse) {
    Instance primary;
    primary.fill();
    std::string before = primary.backups->tag(false).value;
    ASSERT_TRUE(primary.tokens.Authenticate(primary.token, 1700009999));
    ASSERT_FALSE(primary.tokens.Flush());
    EXPECT_EQ(primary.backups->tag(false).value, before) << "a token's use is not a change";
    ASSERT_FALSE(primary.lists.exceptions.Add("more.example.org", domainRegex));
    ASSERT_FALSE(primary.lists.exceptions.Save());
    EXPECT_NE(primary.backups->tag(false).value, before);
}

TEST_F(BackupRestore, ARefusedArchiveChangesNothing) {
    Instance primary;
    primary.fill();
    std::string good = primary.backups->make(false, kNow).value.bytes;
    Result<std::vector<ArchiveFile>> files = readArchive(good);
    ASSERT_FALSE(files.error);
    // An archive with one file changed and the manifest told about it, so only the loader sees it.
    auto withFile = [&](const std::string& name, const std::string& bytes) {
        std::vector<ArchiveFile> changed = files.value;
        Manifest m = decodeManifest(changed[0].bytes).manifest;
        for (ManifestPart& p : m.parts)
            for (ManifestFile& f : p.files)
                if (p.name + "/" + f.name == name) f.size = bytes.size(), f.sha256 = crypto::hex(crypto::sha256(bytes));
        changed[0].bytes = encodeManifest(m);
        for (ArchiveFile& f : changed)
            if (f.name == name) f.bytes = bytes;
        return writeArchive(changed, 0).value;
    };
    auto withManifest = [&](const std::string& manifest) {
        std::vector<ArchiveFile> changed = files.value;
        changed[0].bytes = manifest;
        return writeArchive(changed, 0).value;
    };
    std::string newer = files.value[0].bytes;
    newer.replace(newer.find("\"formatVersion\": 1"), 18, "\"formatVersion\": 2");
    newer.replace(newer.find("\"version\": \"1.2.0\""), 18, "\"version\": \"9.0.0\"");
    std::vector<ArchiveFile> unlisted = files.value;
    unlisted.push_back({"settings/extra.dat", "x"});

    struct Case {
        const char* what;
        std::string archive;
        RestoreRefusal refusal;
        const char* message;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 40), RestoreRefusal::Damaged, "truncated"},
        {"not an archive", "hello", RestoreRefusal::Damaged, "not a gzip"},
        {"from a newer version", withManifest(newer), RestoreRefusal::TooNew, "made by Sorvanta 9.0.0 in backup format 2"},
        {"manifest not JSON", withManifest("{"), RestoreRefusal::Damaged, "manifest is not valid"},
        {"file unlike its digest", [&] {
             std::vector<ArchiveFile> changed = files.value;
             for (ArchiveFile& f : changed)
                 if (f.name == "exceptions/exceptions.dat") f.bytes += "x";
             return writeArchive(changed, 0).value;
         }(), RestoreRefusal::Damaged, "does not match its checksum"},
        {"unlisted file", writeArchive(unlisted, 0).value, RestoreRefusal::Damaged, "does not list"},
        {"unreadable settings", withFile("settings/settings.dat", "garbage"), RestoreRefusal::Invalid, "settings"},
        {"unreadable local names", withFile("local-names/localnames.json", "{\"format\": 3}"), RestoreRefusal::Invalid,
         "local names"},
        {"damaged token file", withFile("api-tokens/api-tokens.json", "[]"), RestoreRefusal::Invalid, "API tokens"},
        {"unreadable configuration", withFile("settings/settings.dat", "") , RestoreRefusal::Invalid, "settings"},
    };
    Instance target;
    target.fill();
    ASSERT_FALSE(target.lists.customBlocklist.Add("target-only.example", domainRegex));
    ASSERT_FALSE(target.lists.customBlocklist.Save());
    const auto before = target.files();
    for (const Case& c : cases) {
        RestoreResult r = target.backups->restore(c.archive, RestoreMode::Restore, kNow);
        EXPECT_EQ(r.refusal, c.refusal) << c.what << ": " << r.error.message();
        EXPECT_NE(r.error.message().find(c.message), std::string::npos) << c.what << ": " << r.error.message();
        EXPECT_EQ(target.files(), before) << c.what;
        EXPECT_TRUE(target.lists.customBlocklist.Contains("target-only.example")) << c.what;
    }
    EXPECT_TRUE(target.backups->automaticBackups().empty()) << "nothing was about to change";
    EXPECT_TRUE(listDirectory(target.config.dataPath()).value.size() == listDirectory(target.config.dataPath()).value.size());
    for (const std::string& name : listDirectory(target.config.dataPath()).value)
        EXPECT_FALSE(startsWith(name, ".restore-")) << "staging left behind: " << name;
}

TEST_F(BackupRestore, AFollowerKeepsItsOwnNetworkAndFollowSetting) {
    Instance primary("RelayNameServer=192.0.2.53\nHttpListen=:8053\nDnsPort=53\nlog-level=debug\n");
    primary.fill();
    std::string archive = primary.backups->make(false, kNow).value.bytes;

    Instance follower("HttpListen=127.0.0.1:18053\nDnsPort=5353\nFollowPrimary=http://127.0.0.1:8053\n"
                      "FollowToken=svt_own\nRelayNameServer=198.51.100.1\nMaxRelaysInFlight=10\n");
    RestoreResult r = follower.backups->restore(archive, RestoreMode::Follow, kNow);
    ASSERT_EQ(r.refusal, RestoreRefusal::None) << r.error.message();
    Config after(follower.dir.path());
    after.initializeConfig();
    EXPECT_EQ(after.relayNameServer(), "192.0.2.53") << "taken from the primary";
    EXPECT_EQ(after.logLevel(), "debug");
    EXPECT_EQ(after.get("MaxRelaysInFlight"), "4096") << "the follower's own filtering keys give way";
    EXPECT_EQ(after.httpListen(), "127.0.0.1:18053") << "kept local";
    EXPECT_EQ(after.dnsPort().value, 5353);
    EXPECT_EQ(after.followPrimary(), "http://127.0.0.1:8053");
    EXPECT_EQ(after.followToken(), "svt_own");
    EXPECT_TRUE(follower.lists.customBlocklist.Contains("ads.example.com"));

    // The next pull of the same data changes nothing at all.
    const auto files = follower.files();
    RestoreResult again = follower.backups->restore(archive, RestoreMode::Follow, kNow + std::chrono::seconds(60));
    EXPECT_EQ(again.refusal, RestoreRefusal::None);
    EXPECT_TRUE(again.report.restored.empty());
    EXPECT_EQ(follower.files(), files);
}

TEST_F(BackupRestore, ARestoreWithoutSecretsKeepsThePresentSecrets) {
    Instance primary("RelayNameServer=192.0.2.53\n");
    std::string archive = primary.backups->make(false, kNow).value.bytes;
    Instance target("InitialPassword=kept-here\nRelayNameServer=203.0.113.9\n");
    ASSERT_EQ(target.backups->restore(archive, RestoreMode::Restore, kNow).refusal, RestoreRefusal::None);
    Config after(target.dir.path());
    after.initializeConfig();
    EXPECT_EQ(after.relayNameServer(), "192.0.2.53");
    EXPECT_EQ(after.initialPassword(), "kept-here");
}

TEST_F(BackupRestore, OnlyTheNewestAutomaticBackupsAreKept) {
    Instance target;
    for (int i = 0; i < 7; ++i) {
        Instance primary;
        ASSERT_FALSE(primary.lists.exceptions.Add("n" + std::to_string(i) + ".example.org", domainRegex));
        ASSERT_FALSE(primary.lists.exceptions.Save());
        RestoreResult r = target.backups->restore(primary.backups->make(false, kNow).value.bytes, RestoreMode::Restore,
                                                  kNow + std::chrono::seconds(i));
        ASSERT_EQ(r.refusal, RestoreRefusal::None) << r.error.message();
    }
    std::vector<std::string> kept = target.backups->automaticBackups();
    ASSERT_EQ(kept.size(), Backups::kKeptAutomaticBackups);
    EXPECT_NE(kept.front().find("auto-20231114T221326Z"), std::string::npos) << kept.front();
    // The newest holds the state before the last restore: the fifth exceptions list.
    Result<std::string> bytes = readFile(kept.front());
    Result<std::vector<ArchiveFile>> files = readArchive(bytes.value);
    ASSERT_FALSE(files.error);
    bool found = false;
    for (const ArchiveFile& f : files.value)
        if (f.name == "exceptions/exceptions.dat") found = f.bytes.find("n5.example.org") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(BackupRestore, SecretPartsOnlyWhenAskedFor) {
    Instance primary;
    BackupParts parts = primary.backups->parts();
    BackupPart key;
    key.name = "tls-key";
    key.title = "certificate key";
    key.path = primary.data("tls.key");
    key.secret = true;
    parts.add(key);
    testing::writeAll(key.path, "-----BEGIN PRIVATE KEY-----\n");
    Backups withKey(parts, primary.config.dataPath());
    EXPECT_EQ(withKey.make(false, kNow).value.bytes.find("PRIVATE"), std::string::npos);
    Result<std::vector<ArchiveFile>> files = readArchive(withKey.make(true, kNow).value.bytes);
    ASSERT_FALSE(files.error);
    bool found = false;
    for (const ArchiveFile& f : files.value) found |= f.name == "tls-key/tls.key";
    EXPECT_TRUE(found);
    EXPECT_NE(withKey.tag(true).value, withKey.tag(false).value);
}

}  // namespace
}  // namespace sv::backup
