// Data files that exist but do not load, seen from the outside: the real program reports each one
// with a warning, keeps it aside as "<file>.damaged-<UTC time>" before anything can save over it,
// starts the blocklist download as for a missing list, and removes what interrupted saves left.
// The administrator's next edits then write fresh files beside the kept ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.h"
#include "collections/store.h"
#include "program.h"
#include "state/profile.h"
#include "state/settings.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using sv::testing::Program;
using sv::testing::readAll;
using sv::testing::runCommand;
using sv::testing::TempDir;
using sv::testing::waitForFileText;
using ::testing::HasSubstr;

const std::string kProgram = SV_BIN_DIR "/sorvanta";
const std::vector<std::string> kDataFiles = {"settings.dat", "profile.dat", "custom.blocklist.dat", "exceptions.dat",
                                             "blocklist.dat"};

// Whole files of each kind, as the server writes them.
std::map<std::string, std::string> goodFiles() {
    TempDir dir;
    Settings settings(dir / "settings.dat");
    settings.HistoryLimit = 77;
    EXPECT_FALSE(settings.Save());
    Profile profile(dir / "profile.dat");
    EXPECT_FALSE(profile.SetPassword("stored password"));
    EXPECT_FALSE(profile.Save());
    Store list(dir / "list.dat");
    EXPECT_FALSE(list.Add("kept.example.com", domainRegex));
    EXPECT_FALSE(list.Save());
    std::map<std::string, std::string> files;
    files["settings.dat"] = readAll(dir / "settings.dat");
    files["profile.dat"] = readAll(dir / "profile.dat");
    for (const char* name : {"custom.blocklist.dat", "exceptions.dat", "blocklist.dat"})
        files[name] = readAll(dir / "list.dat");
    return files;
}

// The "<name>.damaged-*" files in `dir`.
std::vector<std::string> keptCopies(const std::string& dir, const std::string& name) {
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(name + ".damaged-", 0) == 0) kept.push_back(e.path().string());
    return kept;
}

// A configuration on free loopback ports with the update service and the upstream unreachable,
// plus `extra` lines.
std::string configOnLoopback(int adminPort, const std::string& extra) {
    const int closedPort = sv::testing::kClosedPort;
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    return "DnsPort=" + std::to_string(sv::testing::freePort()) +
           "\nBlockServerListen=127.0.0.1:" + std::to_string(sv::testing::freePort()) +
           "\nHttpListen=127.0.0.1:" + std::to_string(adminPort) +
           "\nRelayNameServer=127.0.0.1\nRelayNameServerPort=" + std::to_string(closedPort) +
           "\nUpdateIndexURL=" + closed + "index\nUpdateChunkBaseURL=" + closed + "\nBlocklistSources=\n" + extra;
}

TEST(DamagedDataFiles, AreReportedKeptAsideAndSurviveTheNextEdits) {
    const std::map<std::string, std::string> good = goodFiles();
    struct Damage {
        const char* name;
        std::function<std::string(const std::string& file, const std::string& bytes)> make;
    };
    const Damage damages[] = {
        {"truncated", [](const std::string&, const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }},
        // The profile holds a settings file and every other file a profile.
        {"foreign signature",
         [&](const std::string& file, const std::string&) {
             return file == "profile.dat" ? good.at("settings.dat") : good.at("profile.dat");
         }},
        {"garbage", [](const std::string&, const std::string&) { return std::string("\0\xffnot a data file\n", 18); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        TempDir drive;
        const std::string root = drive / "ProgramData/Kalnor/Sorvanta";
        const std::string data = root + "/data";
        std::map<std::string, std::string> damaged;
        for (const std::string& name : kDataFiles) {
            damaged[name] = damage.make(name, good.at(name));
            drive.write("ProgramData/Kalnor/Sorvanta/data/" + name, damaged[name]);
        }
        // What a save cut short leaves behind, and names that only look alike.
        drive.write("ProgramData/Kalnor/Sorvanta/data/settings.dat.tmp-Ab12Cd", "half a save");
        drive.write("ProgramData/Kalnor/Sorvanta/data/exceptions.dat.tmp-x9Y8z7", "half a save");
        for (const char* other : {"settings.dat.tmp-notes", "notes.txt.tmp-Ab12Cd"})
            drive.write(std::string("ProgramData/Kalnor/Sorvanta/data/") + other, "someone else's");

        const int adminPort = sv::testing::freePort();
        drive.write("ProgramData/Kalnor/Sorvanta/config.properties",
                    configOnLoopback(adminPort, "InitialPassword=initial-secret\nlog-level=debug\n"));

        Program server({kProgram, "debug"}, drive.path());
        const std::string logPath = root + "/logs/sorvanta.log";
        ASSERT_TRUE(waitForFileText(logPath, "Service Running", 120s)) << readAll(logPath);
        const std::string log = readAll(logPath);

        // Each damaged file: one warning naming it and its kept copy, which holds its bytes.
        for (const std::string& name : kDataFiles) {
            SCOPED_TRACE(name);
            std::vector<std::string> kept = keptCopies(data, name);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(readAll(kept[0]), damaged[name]);
            EXPECT_THAT(log, HasSubstr("[WRN] Data file " + data + "/" + name + " could not be loaded ("));
            EXPECT_THAT(log, HasSubstr("; it is kept as " + kept[0] + "\n"));
        }
        EXPECT_THAT(log, HasSubstr("[WRN] The initial password (InitialPassword) is in force until the password is changed\n"));
        // The blocklist is downloaded as at a first start (the service is unreachable here).
        EXPECT_LT(log.find("[WRN] Data file " + data + "/blocklist.dat"),
                  log.find("Blocklist does not exist.  Creating new Blocklist from update"));
        EXPECT_LT(log.find("Blocklist does not exist.  Creating new Blocklist from update"),
                  log.find("Updating blocklist"));
        EXPECT_THAT(log, HasSubstr("[WRN] Unable to initialize blocklist: "));
        // Only the interrupted saves' files are gone.
        EXPECT_FALSE(std::filesystem::exists(data + "/settings.dat.tmp-Ab12Cd"));
        EXPECT_FALSE(std::filesystem::exists(data + "/exceptions.dat.tmp-x9Y8z7"));
        EXPECT_THAT(log, HasSubstr("[INF] Removed " + data + "/settings.dat.tmp-Ab12Cd, left behind by an interrupted save\n"));
        EXPECT_EQ(readAll(data + "/settings.dat.tmp-notes"), "someone else's");
        EXPECT_EQ(readAll(data + "/notes.txt.tmp-Ab12Cd"), "someone else's");

        // The administrator's edits write new files; the kept copies stay as they were.
        const std::string admin = "curl -s -o /dev/null -w '%{http_code}' -u admin:initial-secret http://127.0.0.1:" +
                                  std::to_string(adminPort);
        EXPECT_EQ(runCommand(admin + "/settings/update -d history_limit=42"), "302");
        EXPECT_EQ(runCommand(admin + "/blocklist/custom/create -d domain=ads.example.com"), "302");
        EXPECT_EQ(runCommand(admin + "/exceptions/create -d domain=fine.example.com"), "302");
        EXPECT_EQ(runCommand(admin + "/profile/update -d password=changed -d confirm_password=changed"), "302");
        for (const std::string& name : {"settings.dat", "profile.dat", "custom.blocklist.dat", "exceptions.dat"}) {
            SCOPED_TRACE(name);
            std::vector<std::string> kept = keptCopies(data, name);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(readAll(kept[0]), damaged[name]);
        }
        Settings settings(data + "/settings.dat");
        EXPECT_FALSE(settings.Load());
        EXPECT_EQ(settings.HistoryLimit, 42);
        Store custom(data + "/custom.blocklist.dat"), exceptions(data + "/exceptions.dat");
        EXPECT_FALSE(custom.Load());
        EXPECT_TRUE(custom.Contains("ads.example.com"));
        EXPECT_FALSE(exceptions.Load());
        EXPECT_TRUE(exceptions.Contains("fine.example.com"));
        Profile profile(data + "/profile.dat");
        EXPECT_FALSE(profile.Load());
        EXPECT_TRUE(profile.CheckPassword("changed").first);

        ::kill(server.pid(), SIGINT);
        int status = server.wait(60s);
        ASSERT_TRUE(WIFEXITED(status)) << status;
    }
}

TEST(DamagedDataFiles, AProfileWithoutInitialPasswordLeavesTheAdminLockedAndSaysSo) {
    TempDir drive;
    const std::string root = drive / "ProgramData/Kalnor/Sorvanta";
    drive.write("ProgramData/Kalnor/Sorvanta/data/profile.dat", "garbage");
    drive.write("ProgramData/Kalnor/Sorvanta/config.properties", configOnLoopback(sv::testing::freePort(), ""));
    Program server({kProgram, "debug"}, drive.path());
    const std::string logPath = root + "/logs/sorvanta.log";
    ASSERT_TRUE(waitForFileText(logPath, "Service Running", 120s)) << readAll(logPath);
    EXPECT_THAT(readAll(logPath),
                HasSubstr("[WRN] No admin password is set: set InitialPassword in the configuration and restart\n"));
    EXPECT_EQ(keptCopies(root + "/data", "profile.dat").size(), 1u);
    ::kill(server.pid(), SIGINT);
    int status = server.wait(60s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
}

}  // namespace
}  // namespace sv
