// The configuration registry: built-in defaults, overridden by an optional configuration file
// ("config.json", ".toml", ".yaml", ".yml", ".properties", ".props", ".prop" or ".hcl") in the
// data root. Filled at start-up, read-only afterwards. Keys are matched without regard to case.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sv {

// The public lists a new installation subscribes to (hosts format): Steven Black's unified hosts
// (MIT licence) and abuse.ch URLhaus's malware hosts file (CC0).
inline constexpr std::string_view defaultBlocklistSources =
    "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts "
    "https://urlhaus.abuse.ch/downloads/hostfile/";

inline constexpr std::string_view Version = "1.2.0";

class Config {
public:
    // Registers the defaults, computing the data root from `systemDrive` (the value of the
    // environment variable SystemDrive, empty when unset).
    explicit Config(std::string_view systemDrive);
    // Reads SystemDrive from the environment.
    static Config fromEnvironment();

    // Finds and reads the configuration file; every failure is silent.
    void initializeConfig();

    // The file's value when the file has the key, else the default, else "".
    std::string get(std::string_view key) const;
    // Tests and tools: set a file value as if the configuration file had it.
    void set(std::string_view key, std::string value);

    // Typed reads of the keys the program uses, parsed whenever the values change.
    const std::string& relayNameServer() const { return typed_.relayNameServer; }
    const std::string& relayNameServerPort() const { return typed_.relayNameServerPort; }  // default when empty
    const std::string& relayTrustFile() const { return typed_.relayTrustFile; }
    // Relays waiting for their upstream at once: the default unless a positive number.
    int64_t maxRelaysInFlight() const { return typed_.maxRelaysInFlight; }
    // The default when empty; the error "invalid DnsPort <value>" for anything but a port number.
    const Result<uint16_t>& dnsPort() const { return typed_.dnsPort; }
    const std::string& httpListen() const { return typed_.httpListen; }
    const std::string& blockServerListen() const { return typed_.blockServerListen; }
    const std::string& logLevel() const { return typed_.logLevel; }
    const std::string& dataPath() const { return typed_.dataPath; }
    const std::string& logsPath() const { return typed_.logsPath; }
    const std::string& cachePath() const { return typed_.cachePath; }
    const std::string& sessionKey() const { return typed_.sessionKey; }
    const std::string& initialPassword() const { return typed_.initialPassword; }
    const std::string& updateIndexURL() const { return typed_.updateIndexURL; }
    const std::string& updateChunkBaseURL() const { return typed_.updateChunkBaseURL; }
    const std::string& blocklistSources() const { return typed_.blocklistSources; }
    // The query log: on or off; "full", "anonymised" or "none" (how much of a client is kept);
    // days and bytes kept. An invalid value gives its default with the error "invalid <key> <value>".
    const Result<bool>& queryLog() const { return typed_.queryLog; }
    const Result<std::string>& queryLogClients() const { return typed_.queryLogClients; }
    const Result<int64_t>& queryLogRetentionDays() const { return typed_.queryLogRetentionDays; }
    const Result<int64_t>& queryLogMaxBytes() const { return typed_.queryLogMaxBytes; }
    // The primary this server follows ("" when none), the read-only token it pulls with, and the
    // seconds between pulls (the default unless a positive number).
    const std::string& followPrimary() const { return typed_.followPrimary; }
    const std::string& followToken() const { return typed_.followToken; }
    int64_t followInterval() const { return typed_.followInterval; }

    // Every key that has a value, from the file or a default, lower case.
    std::vector<std::string> keys() const;
    // The usual letter case of a key ("relaynameserver" -> "RelayNameServer"); the key itself when
    // it is not one of the program's.
    std::map<std::string, std::string> keySpellings() const { return spelling_; }

    const std::string& configFile() const { return configFile_; }
    const std::string& dataRoot() const { return dataRoot_; }
    // "Configfile:<path>", then "[config]<key>=<value>" per key, without the secret keys.
    void logConfig() const;

private:
    struct Typed {
        std::string relayNameServer, relayNameServerPort, relayTrustFile;
        int64_t maxRelaysInFlight = 0;
        Result<uint16_t> dnsPort;
        std::string httpListen, blockServerListen, logLevel;
        std::string dataPath, logsPath, cachePath;
        std::string sessionKey, initialPassword;
        std::string updateIndexURL, updateChunkBaseURL, blocklistSources;
        Result<bool> queryLog;
        Result<std::string> queryLogClients;
        Result<int64_t> queryLogRetentionDays, queryLogMaxBytes;
        std::string followPrimary, followToken;
        int64_t followInterval = 60;
    };

    void setDefault(std::string_view key, std::string value);
    void readConfigFile();
    // The value, or the default when the value is empty.
    std::string orDefault(std::string_view key) const;
    void parseTyped();
    void parseQueryLogKeys(Typed& t) const;

    std::string dataRoot_;
    std::vector<std::string> defaultOrder_;        // lower-case keys, as registered
    std::string configFile_;
    std::map<std::string, std::string> defaults_;  // lower-case keys
    std::map<std::string, std::string> file_;      // lower-case keys
    std::map<std::string, std::string> spelling_;  // lower-case key -> as registered
    Typed typed_;
};

// Keys that describe this machine rather than the filtering: where it listens, its certificate,
// its folders, its session key and whom it follows. A follower never takes them from its primary.
bool isNetworkLocalKey(std::string_view lowerKey);
// Keys whose values never reach the log, nor a backup made without secrets.
bool isSecretKey(std::string_view lowerKey);

// Creates DataPath, DataPath/external, CachePath, LogsPath (with parents, mode 0777); returns the
// first failure at once.
Error initializeEnv(const Config& config);

// Makes the file logger of LogsPath with the minimum level of "log-level" the process-wide
// logger. An unknown level name leaves the console fallback in force; its error text is
// printed on standard output (the log cannot carry it) and returned.
Error initializeLogging(const Config& config);

struct Paths {
    std::string Blocklist;
    std::string CustomBlocklist;
    std::string Exceptions;
    std::string Profile;
    std::string Settings;
    std::string External;
    std::string QueryLog;  // the query log's SQLite file
};

Paths initializePaths(const Config& config);

// The web admin's cookie key: the bytes of SessionKey when set, else 32 random bytes kept in
// DataPath/"session.key" (owner-only), made once and read on every later start. When the key
// file cannot be read or written, the error comes with a fresh key that is good for this run.
Result<std::string> loadSessionKey(const Config& config);

}  // namespace sv
