// The configuration registry: defaults, the file search, the eight formats, precedence, the
// configuration dump, directories, paths and the session key.
#include "config/config.h"
#include "config/config_formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include <nlohmann/json.hpp>

namespace sv {
namespace {

using sv::testing::readAll;
using sv::testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kRoot = "ProgramData/Kalnor/Sorvanta";

// A data root under a temporary SystemDrive holding the given files.
struct DataRoot {
    TempDir drive;
    std::string root = drive / kRoot;
    // Members are built in declaration order, so drive exists before root and config use its path.
    // config takes the temporary directory as its drive, so every default path lies under it.
    Config config{drive.path()};

    void write(const std::string& name, const std::string& content) { drive.write(kRoot + "/" + name, content); }
    // initializeConfig does the file search, so tests call load only after writing their files.
    void load() { config.initializeConfig(); }
};

// Runs body while a LogCapture is active and returns the lines it caught.
std::vector<std::string> captureLog(const std::function<void()>& body) {
    sv::testing::LogCapture log;
    body();
    return log.texts();
}

// The keys the dump shows beyond the built-in ones: what the file added.
std::set<std::string> fileOnlyKeys(const Config& config) {
    std::set<std::string> builtIn;
    // A Config with an empty drive and no loaded file dumps only the built-in keys, which gives
    // the set to subtract.
    for (const std::string& l : captureLog([] { Config("").logConfig(); })) builtIn.insert(l.substr(0, l.find('=')));
    std::set<std::string> keys;
    for (const std::string& l : captureLog([&] { config.logConfig(); })) {
        std::string head = l.substr(0, l.find('='));
        // substr(8) drops the eight-character "[config]" prefix, so "[config]extra=7" gives
        // "extra".
        if (head.rfind("[config]", 0) == 0 && !builtIn.count(head)) keys.insert(head.substr(8));
    }
    return keys;
}

// DataPath is the drive text joined to the root. With "" it stays relative, and "/srv/" gets no
// doubled slash. get ignores key case, and Settings is DataPath plus "/settings.dat".
TEST(Config, DefaultsFollowTheDataRoot) {
    struct Case {
        std::string drive, dataPath, settings;
    };
    const Case cases[] = {
        {"C:", "C:/ProgramData/Kalnor/Sorvanta/data", "C:/ProgramData/Kalnor/Sorvanta/data/settings.dat"},
        {"", "ProgramData/Kalnor/Sorvanta/data", "ProgramData/Kalnor/Sorvanta/data/settings.dat"},
        {"/srv/", "/srv/ProgramData/Kalnor/Sorvanta/data", "/srv/ProgramData/Kalnor/Sorvanta/data/settings.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        Config config(c.drive);
        EXPECT_EQ(config.get("DataPath"), c.dataPath);
        EXPECT_EQ(config.get("datapath"), c.dataPath);
        EXPECT_EQ(initializePaths(config).Settings, c.settings);
    }
    Config config("C:");
    // NoSuchKey shows that an unknown key reads as the empty string, like an unset one.
    const std::map<std::string, std::string> defaults = {
        {"RelayNameServer", "8.8.8.8"},
        {"HttpListen", ":8053"},
        {"log-level", "info"},
        {"LogsPath", "C:/ProgramData/Kalnor/Sorvanta/logs"},
        {"CachePath", "C:/ProgramData/Kalnor/Sorvanta/cache"},
        {"SessionKey", ""},
        {"InitialPassword", ""},
        {"DnsPort", "53"},
        {"BlockServerListen", ":80"},
        {"RelayNameServerPort", "53"},
        {"UpdateIndexURL", ""},
        {"UpdateChunkBaseURL", ""},
        {"BlocklistSources", std::string(defaultBlocklistSources)},
        {"MaxRelaysInFlight", "4096"},
        {"NoSuchKey", ""},
    };
    for (const auto& [k, v] : defaults) EXPECT_EQ(config.get(k), v) << k;
}

// An empty value falls back to the default. A DnsPort of 0 is accepted, but a MaxRelaysInFlight of
// 0, a negative one or one that is not a number falls back to 4096. A bad DnsPort gives value 0
// and an error quoting the text as written.
TEST(Config, TypedReadsFallBackToTheDefaultsAndNameABadPort) {
    struct Case {
        std::string name, json;
        uint16_t dnsPort;
        std::string dnsPortError;
        int64_t maxRelays;
        std::string relayPort;
    };
    const Case cases[] = {
        {"defaults", "{}", 53, "", 4096, "53"},
        {"numbers from the file", R"({"DnsPort": 5353, "MaxRelaysInFlight": "12", "RelayNameServerPort": "5300"})", 5353,
         "", 12, "5300"},
        {"empty values", R"({"DnsPort": "", "MaxRelaysInFlight": "", "RelayNameServerPort": ""})", 53, "", 4096, "53"},
        {"port zero, no relays", R"({"DnsPort": "0", "MaxRelaysInFlight": "0"})", 0, "", 4096, "53"},
        {"out of range", R"({"DnsPort": "65536", "MaxRelaysInFlight": "-5"})", 0, "invalid DnsPort 65536", 4096, "53"},
        {"not numbers", R"({"DnsPort": "53x", "MaxRelaysInFlight": "many"})", 0, "invalid DnsPort 53x", 4096, "53"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataRoot d;
        d.write("config.json", c.json);
        d.load();
        EXPECT_EQ(d.config.dnsPort().value, c.dnsPort);
        EXPECT_EQ(d.config.dnsPort().error.message(), c.dnsPortError);
        EXPECT_EQ(d.config.maxRelaysInFlight(), c.maxRelays);
        EXPECT_EQ(d.config.relayNameServerPort(), c.relayPort);
    }
    // A value set later is read at once.
    Config config("");
    // set takes effect on the next typed read. The lower-case "dnsport" sets the same key as
    // DnsPort.
    config.set("dnsport", "x");
    EXPECT_EQ(config.dnsPort().error.message(), "invalid DnsPort x");
    config.set("LogsPath", "/var/log/sv");
    EXPECT_EQ(config.logsPath(), "/var/log/sv");
}

// Every format matches keys without regard to case and turns values into text. Numbers appear as
// written, with 1e21 spelled out in full, and null becomes empty. Booleans are lower-cased, and
// arrays and tables become compact JSON.
TEST(Config, EveryFormatSetsKeysCaseInsensitivelyByTheirTextForms) {
    struct Case {
        std::string file, content;
        std::map<std::string, std::string> want;  // key -> value after loading
    };
    const Case cases[] = {
        {"config.json",
         R"({"RELAYNAMESERVER": "1.2.3.4", "HttpListen": 8080, "flag": true, "ratio": 1.5, "big": 1e21,
             "none": null, "list": [1, "a"], "table": {"k": false}, "log-level": "debug"})",
         {{"RelayNameServer", "1.2.3.4"}, {"HttpListen", "8080"}, {"flag", "true"}, {"ratio", "1.5"},
          {"big", "1000000000000000000000"}, {"none", ""}, {"list", R"([1,"a"])"}, {"table", R"({"k":false})"},
          {"log-level", "debug"}, {"DataPath", ""}}},
        {"config.toml",
         "relaynameserver = \"1.2.3.4\"\nHttpListen = 8080\nflag = false\nratio = 0.25\nwhen = 1979-05-27\n"
         "list = [1, 2]\n[table]\nk = \"v\"\n",
         {{"RelayNameServer", "1.2.3.4"}, {"HttpListen", "8080"}, {"flag", "false"}, {"ratio", "0.25"},
          {"when", "1979-05-27"}, {"list", "[1,2]"}, {"table", R"({"k":"v"})"}}},
        {"config.yaml",
         "RelayNameServer: 1.2.3.4\nHttpListen: 8080\nflag: True\nquoted: \"True\"\nempty:\nlist: [a, b]\n",
         {{"RelayNameServer", "1.2.3.4"}, {"HttpListen", "8080"}, {"flag", "true"}, {"quoted", "True"},
          {"empty", ""}, {"list", R"(["a","b"])"}}},
        {"config.yml", "RelayNameServer: 1.2.3.4\n", {{"RelayNameServer", "1.2.3.4"}}},
        {"config.properties", "# comment\nRelayNameServer = 1.2.3.4\nHttpListen:8080\nInitialPassword=\n",
         {{"RelayNameServer", "1.2.3.4"}, {"HttpListen", "8080"}, {"InitialPassword", ""}}},
        {"config.props", "relaynameserver 1.2.3.4\n", {{"RelayNameServer", "1.2.3.4"}}},
        {"config.prop", "! comment\nRelayNameServer=1.2.3.4\n", {{"RelayNameServer", "1.2.3.4"}}},
        {"config.hcl", "# comment\nRelayNameServer = \"1.2.3.4\" // trailing\nHttpListen = 8080\n/* block\n*/flag = true\n",
         {{"RelayNameServer", "1.2.3.4"}, {"HttpListen", "8080"}, {"flag", "true"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DataRoot d;
        d.write(c.file, c.content);
        d.load();
        // configFile reports the full path of the file that was found.
        EXPECT_EQ(d.config.configFile(), d.root + "/" + c.file);
        for (const auto& [k, v] : c.want) {
            // DataPath is checked after the loop, since its default depends on the temporary root.
            if (k == "DataPath") continue;
            EXPECT_EQ(d.config.get(k), v) << k;
        }
        // Keys the file does not name keep their defaults.
        EXPECT_EQ(d.config.get("DataPath"), d.root + "/data");
        EXPECT_EQ(d.config.get("MaxRelaysInFlight"), "4096");
    }
}

// Candidates are searched in a fixed order. The first one that exists is used even when it cannot
// be parsed or is a directory; then every key keeps its default, and later files are not tried.
// Only the exact lower-case names are looked at.
TEST(Config, FirstExistingCandidateWinsAndBrokenFilesGiveDefaults) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // name -> content ("/" at the end: a directory)
        std::string configFile;                    // found file, relative to the root ("" for none)
        std::string relay;                         // RelayNameServer afterwards
    };
    const Case cases[] = {
        {"json over yaml", {{"config.yaml", "RelayNameServer: 2.2.2.2\n"}, {"config.json", R"({"RelayNameServer":"1.1.1.1"})"}},
         "config.json", "1.1.1.1"},
        {"toml over hcl", {{"config.hcl", "RelayNameServer = \"2.2.2.2\"\n"}, {"config.toml", "RelayNameServer = \"1.1.1.1\"\n"}},
         "config.toml", "1.1.1.1"},
        {"yml before properties", {{"config.yml", "RelayNameServer: 1.1.1.1\n"}, {"config.prop", "RelayNameServer=2.2.2.2\n"}},
         "config.yml", "1.1.1.1"},
        {"empty value wins over the default", {{"config.json", R"({"RelayNameServer":""})"}}, "config.json", ""},
        {"unparsable json", {{"config.json", R"({"RelayNameServer":"1.1.1.1",)"}, {"config.yaml", "RelayNameServer: 2.2.2.2\n"}},
         "config.json", "8.8.8.8"},
        {"json that is not an object", {{"config.json", "[1,2]"}}, "config.json", "8.8.8.8"},
        {"unparsable toml", {{"config.toml", "RelayNameServer = \n"}}, "config.toml", "8.8.8.8"},
        {"unparsable yaml", {{"config.yaml", "RelayNameServer: [1.1.1.1\n"}}, "config.yaml", "8.8.8.8"},
        {"yaml that is not a mapping", {{"config.yaml", "- RelayNameServer\n"}}, "config.yaml", "8.8.8.8"},
        {"broken hcl drops every value", {{"config.hcl", "RelayNameServer = \"1.1.1.1\"\nHttpListen = \"x\n"}},
         "config.hcl", "8.8.8.8"},
        {"malformed properties escape", {{"config.properties", "RelayNameServer=1.1.1.1\nx=\\u12\n"}},
         "config.properties", "8.8.8.8"},
        {"a directory counts as the file", {{"config.json/", ""}, {"config.yaml", "RelayNameServer: 2.2.2.2\n"}},
         "config.json", "8.8.8.8"},
        {"other names are not looked at", {{"config.ini", "RelayNameServer=2.2.2.2\n"}, {"Config.json", "{}"}}, "", "8.8.8.8"},
        {"no file", {}, "", "8.8.8.8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataRoot d;
        fs::create_directories(d.root);
        for (const auto& [name, content] : c.files) {
            // A trailing "/" makes a directory of that name instead of a file.
            if (name.back() == '/') fs::create_directories(d.root + "/" + name);
            else d.write(name, content);
        }
        d.load();
        EXPECT_EQ(d.config.configFile(), c.configFile.empty() ? "" : d.root + "/" + c.configFile);
        EXPECT_EQ(d.config.get("RelayNameServer"), c.relay);
        std::vector<std::string> lines = captureLog([&] { d.config.logConfig(); });
        ASSERT_FALSE(lines.empty());
        // The first line of the dump names the file found, or is just "Configfile:" when none was.
        EXPECT_EQ(lines[0], "Configfile:" + d.config.configFile());
    }
}

// An empty drive makes the data root relative, so the search runs under the data root inside the
// working directory. The config.properties directly in the working directory is ignored.
TEST(Config, RelativeDataRootIsSearchedUnderTheWorkingDirectoryOnly) {
    TempDir cwd;
    cwd.write(kRoot + "/config.properties", "RelayNameServer=3.3.3.3\n");
    cwd.write("config.properties", "RelayNameServer=4.4.4.4\n");
    // getcwd with a null buffer allocates the path, which is freed once the old directory is
    // restored.
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
    Config config("");
    config.initializeConfig();
    ASSERT_EQ(::chdir(previous), 0);
    std::free(previous);
    // canonical resolves any symbolic links in the temporary path, the same form configFile
    // reports, while the DataPath default stays relative.
    EXPECT_EQ(config.configFile(), fs::canonical(cwd.path()).string() + "/" + kRoot + "/config.properties");
    EXPECT_EQ(config.get("RelayNameServer"), "3.3.3.3");
    EXPECT_EQ(config.get("DataPath"), kRoot + "/data") << "defaults stay relative";
}

TEST(Config, PropertiesFollowTheJavaRules) {
    const std::pair<std::string, std::map<std::string, std::string>> cases[] = {
        {"a=b", {{"a", "b"}}},
        {"  a  =  b  ", {{"a", "b  "}}},   // blanks around the separator go, trailing ones stay
        {"a : b", {{"a", "b"}}},
        {"a b", {{"a", "b"}}},
        {"a   =b=c", {{"a", "b=c"}}},
        {"a\t:\t:b", {{"a", ":b"}}},
        {"a", {{"a", ""}}},
        {"a=", {{"a", ""}}},
        {"# a=b\n! c=d\n\n   \n", {}},
        {"  # indented comment", {}},
        {"a=one \\\n    two", {{"a", "one two"}}},
        {"a=ends\\\\\nb=c", {{"a", "ends\\"}, {"b", "c"}}},
        {"a=x\\", {{"a", "x"}}},
        {"a=\\t\\n\\u0041\\u00e9\\q", {{"a", "\t\nAéq"}}},
        {"key\\ with\\:sep = v", {{"key with:sep", "v"}}},
        {"A=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a=1\na=2", {{"a", "2"}}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        DataRoot d;
        d.write("config.properties", text);
        d.load();
        for (const auto& [k, v] : want) EXPECT_EQ(d.config.get(k), v) << k;
        // fileOnlyKeys must equal the expected keys exactly, so a case expecting none, like the
        // comment lines, proves nothing extra was read.
        EXPECT_EQ(fileOnlyKeys(d.config), [&] {
            std::set<std::string> keys;
            for (const auto& kv : want) keys.insert(kv.first);
            return keys;
        }());
    }
    DataRoot d;
    d.write("config.properties", "DataPath=D:\\\\lists\n");  // a backslash is written doubled
    d.load();
    EXPECT_EQ(d.config.get("DataPath"), "D:\\lists");
}

// Numbers are normalised: 0x1F gives 31, 2.50 gives 2.5 and 1e3 gives 1000. A list may end with a
// comma. A labelled block nests under its label as JSON, and a quoted key is matched without case.
// b inside the block comment stays unset, read as "".
TEST(Config, HclAttributesBlocksAndErrors) {
    const std::pair<std::string, std::map<std::string, std::string>> good[] = {
        {R"(a = "x\"y\\z\n\u00e9")", {{"a", "x\"y\\z\né"}}},
        {"a = -12\nb = 0x1F\nc = 2.50\nd = 1e3\ne = false", {{"a", "-12"}, {"b", "31"}, {"c", "2.5"}, {"d", "1000"}, {"e", "false"}}},
        {"a = [1, \"two\", true,]\n", {{"a", R"([1,"two",true])"}}},
        {"a = { b = 1, c = \"d\" }", {{"a", R"({"b":1,"c":"d"})"}}},
        {"server \"web\" {\n  port = 80\n}\nafter = 1", {{"server", R"({"web":{"port":80}})"}, {"after", "1"}}},
        {"\"Quoted-Key\" = \"v\"", {{"quoted-key", "v"}}},
        {"a = 1 # one\n// nothing\n/* b = 2 */", {{"a", "1"}, {"b", ""}}},
    };
    for (const auto& [text, want] : good) {
        SCOPED_TRACE(text);
        DataRoot d;
        // RelayNameServer is appended after each snippet to prove the rest of the file was still
        // read.
        d.write("config.hcl", text + "\nRelayNameServer = \"5.5.5.5\"\n");
        d.load();
        EXPECT_EQ(d.config.get("RelayNameServer"), "5.5.5.5");
        for (const auto& [k, v] : want) EXPECT_EQ(d.config.get(k), v) << k;
    }
    // Any one of these errors must drop the whole file, leaving RelayNameServer at its default.
    // The last entry is "a = " followed by 200 unclosed "[".
    const std::string bad[] = {
        "a = \"unterminated", "a = ", "a = yes", "a = [1, 2", "a = { b = 1", "a = 1 /* open", "= 1",
        "a = \"bad \\x escape\"", "a = 12abc", std::string(200, '[').insert(0, "a = "),
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        DataRoot d;
        d.write("config.hcl", "RelayNameServer = \"5.5.5.5\"\n" + text);
        d.load();
        EXPECT_EQ(d.config.get("RelayNameServer"), "8.8.8.8");
    }
}

// The dump prints one "[config]key=value" line per built-in or file key, with lower-cased keys.
// SessionKey and InitialPassword are left out, name and value, yet get still returns the value.
TEST(Config, LogConfigWritesEveryKeyButTheSecrets) {
    DataRoot d;
    d.write("config.json",
            R"({"SessionKey": "very-secret-key", "InitialPassword": "hunter2", "RelayNameServer": "1.1.1.1", "Extra": 7})");
    d.load();
    std::vector<std::string> lines = captureLog([&] { d.config.logConfig(); });
    EXPECT_EQ(lines.front(), "Configfile:" + d.root + "/config.json");
    EXPECT_THAT(lines, ::testing::Contains("[config]relaynameserver=1.1.1.1"));
    EXPECT_THAT(lines, ::testing::Contains("[config]httplisten=:8053"));
    EXPECT_THAT(lines, ::testing::Contains("[config]log-level=info"));
    EXPECT_THAT(lines, ::testing::Contains("[config]datapath=" + d.root + "/data"));
    EXPECT_THAT(lines, ::testing::Contains("[config]extra=7"));
    for (const std::string& l : lines) {
        EXPECT_THAT(l, ::testing::Not(HasSubstr("very-secret-key")));
        EXPECT_THAT(l, ::testing::Not(HasSubstr("hunter2")));
        EXPECT_THAT(l, ::testing::Not(HasSubstr("sessionkey")));
        EXPECT_THAT(l, ::testing::Not(HasSubstr("initialpassword")));
    }
    EXPECT_EQ(d.config.get("SessionKey"), "very-secret-key");
}

// A DataPath from the file is joined with "/" exactly as written. The backslash is kept, an empty
// path gives bare names, and a trailing "/" is not doubled. The last block checks the default file
// names under the data directory.
TEST(Config, DataPathFromTheFileIsUsedAsWritten) {
    struct Case {
        std::string dataPath, profile, external;
    };
    const Case cases[] = {
        {"D:\\lists", "D:\\lists/profile.dat", "D:\\lists/external"},
        {"", "profile.dat", "external"},
        {"/var/lib/sorvanta/", "/var/lib/sorvanta/profile.dat", "/var/lib/sorvanta/external"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataPath);
        DataRoot d;
        nlohmann::json file = {{"DataPath", c.dataPath}};
        d.write("config.json", file.dump());
        d.load();
        Paths p = initializePaths(d.config);
        EXPECT_EQ(p.Profile, c.profile);
        EXPECT_EQ(p.External, c.external);
    }
    DataRoot d;
    d.load();
    Paths p = initializePaths(d.config);
    const std::string data = d.root + "/data/";
    EXPECT_EQ(p.Blocklist, data + "blocklist.dat");
    EXPECT_EQ(p.CustomBlocklist, data + "custom.blocklist.dat");
    EXPECT_EQ(p.Exceptions, data + "exceptions.dat");
    EXPECT_EQ(p.Settings, data + "settings.dat");
}

// Directories are made in the order data, data/external, cache, logs. Existing ones are no error,
// and the first failure returns "mkdir <path>: <reason>" with later directories skipped.
TEST(Config, InitializeEnvCreatesTheDirectoriesAndStopsAtTheFirstFailure) {
    {
        DataRoot d;
        d.load();
        ASSERT_FALSE(initializeEnv(d.config));
        for (const char* dir : {"data", "data/external", "cache", "logs"})
            EXPECT_TRUE(fs::is_directory(d.root + "/" + dir)) << dir;
        EXPECT_FALSE(initializeEnv(d.config)) << "existing directories are fine";
    }
    {
        DataRoot d;
        d.write("config.properties", "DataPath=\n");
        d.load();
        Error e = initializeEnv(d.config);
        // An empty DataPath fails at the very first mkdir, so no later directory is made.
        EXPECT_EQ(e.message(), "mkdir : No such file or directory");
        EXPECT_FALSE(fs::exists(d.root + "/cache"));
        EXPECT_FALSE(fs::exists(d.root + "/logs"));
    }
    {
        DataRoot d;
        d.write("blocker", "a file");
        d.write("config.properties", "CachePath=" + d.root + "/blocker/cache\n");
        d.load();
        Error e = initializeEnv(d.config);
        // The file named blocker stands where a directory must go, so cache fails after
        // data/external was made and logs is never tried.
        EXPECT_EQ(e.message(), "mkdir " + d.root + "/blocker: Not a directory");
        EXPECT_TRUE(fs::is_directory(d.root + "/data/external"));
        EXPECT_FALSE(fs::exists(d.root + "/logs")) << "later directories are not attempted";
    }
}

// With no configured key, a 32-byte key is made and stored with mode 0600, then reused. Looser
// permissions are set back to 0600. A stored key of the wrong size is moved aside and a new one
// made. A configured SessionKey is returned as it is.
TEST(Config, SessionKeyIsConfiguredOrMadeOnceAndKeptOwnerOnly) {
    DataRoot d;
    d.load();
    ASSERT_FALSE(initializeEnv(d.config));
    const std::string keyFile = d.root + "/data/session.key";

    Result<std::string> first = loadSessionKey(d.config);
    ASSERT_FALSE(first.error) << first.error.message();
    EXPECT_EQ(first.value.size(), 32u);
    struct stat st{};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    // st_mode & 0777 keeps only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readAll(keyFile), first.value);

    Result<std::string> again = loadSessionKey(d.config);
    EXPECT_EQ(again.value, first.value) << "the key must survive a restart";

    ::chmod(keyFile.c_str(), 0644);
    ASSERT_FALSE(loadSessionKey(d.config).error);
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    d.write("data/session.key", "short");
    ::chmod(keyFile.c_str(), 0644);
    Result<std::string> replaced = loadSessionKey(d.config);
    ASSERT_FALSE(replaced.error);
    EXPECT_EQ(replaced.value.size(), 32u);
    EXPECT_NE(replaced.value, first.value);
    EXPECT_EQ(readAll(keyFile), replaced.value);
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file of the wrong size is kept aside, not deleted.
    std::vector<std::string> kept;
    // rfind with position 0 tests whether the name starts with "session.key.damaged-".
    for (const auto& e : std::filesystem::directory_iterator(d.root + "/data"))
        if (e.path().filename().string().rfind("session.key.damaged-", 0) == 0) kept.push_back(e.path().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readAll(kept[0]), "short");

    d.config.set("SessionKey", "configured key bytes");
    EXPECT_EQ(loadSessionKey(d.config).value, "configured key bytes");
}

// The key directory does not exist, so storing the key fails. The error is returned, but the
// 32-byte key still comes back for use in this run.
TEST(Config, SessionKeyThatCannotBeKeptStillServesThisRun) {
    DataRoot d;
    d.write("config.properties", "DataPath=" + d.root + "/missing/dir\n");
    d.load();
    Result<std::string> r = loadSessionKey(d.config);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.value.size(), 32u);
}

}  // namespace
}  // namespace sv

namespace sv {
namespace {

// A follower writes its configuration file anew; every format must read back the values written.
TEST(ConfigWriter, EveryFormatReadsBackWhatWasWritten) {
    // The values include quotes, backslashes, control characters, outer blanks, separators, a
    // comment sign, UTF-8, the empty string and JSON-looking text. Every one must come back as the
    // same string in every format.
    const ConfigValues values = {
        {"relaynameserver", "192.0.2.1"},
        {"httplisten", "127.0.0.1:8053"},
        {"blocklistsources", "https://a.example/hosts https://b.example/list?x=1&y=2"},
        {"log-level", "debug"},
        {"quoted", "say \"hi\" \\ back"},
        {"lines", "one\ntwo\tthree\r"},
        {"control", std::string("bell\x07") + "del\x7f"},
        {"spaces", "  leading and trailing  "},
        {"equals", "a=b:c #not a comment"},
        {"unicode", "gr\xc3\xbc\xc3\x9f"},
        {"empty", ""},
        {"list", "[\"a\",\"b\"]"},
    };
    // spelling gives the form in which a lower-case key is written to the file. The check below
    // requires that form to appear.
    const std::map<std::string, std::string> spelling = {{"relaynameserver", "RelayNameServer"}};
    for (std::string_view ext : configExtensions) {
        std::string text = writeConfigText(ext, values, spelling);
        Result<ConfigValues> back = parseConfigText(ext, text);
        ASSERT_FALSE(back.error) << ext << ": " << back.error.message() << "\n" << text;
        // The parsed values must equal the written ones as strings, so even "[\"a\",\"b\"]" comes
        // back as text, not as a list.
        EXPECT_EQ(back.value, values) << ext << "\n" << text;
        EXPECT_NE(text.find("RelayNameServer"), std::string::npos) << ext;
    }
}

// The two tests are separate: initialpassword is a secret key, but it is not network-local.
TEST(ConfigWriter, LocalAndSecretKeys) {
    for (const char* key : {"httplisten", "dnsport", "blockserverlisten", "followprimary", "tlskeyfile", "dohlisten"})
        EXPECT_TRUE(isNetworkLocalKey(key)) << key;
    for (const char* key : {"relaynameserver", "relaynameserverport", "blocklistsources", "log-level", "initialpassword"})
        EXPECT_FALSE(isNetworkLocalKey(key)) << key;
    for (const char* key : {"sessionkey", "initialpassword", "followtoken"}) EXPECT_TRUE(isSecretKey(key)) << key;
}

}  // namespace
}  // namespace sv
