// The configuration registry: built-in defaults, overridden by an optional configuration file
// ("config.json", ".toml", ".yaml", ".yml", ".properties", ".props", ".prop" or ".hcl") in the
// data root. Filled at start-up, read-only afterwards. Keys are matched without regard to case.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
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

    const std::string& configFile() const { return configFile_; }
    const std::string& dataRoot() const { return dataRoot_; }
    // "Configfile:<path>", then "[config]<key>=<value>" per key, without the secret keys.
    void logConfig() const;

private:
    void setDefault(std::string_view key, std::string value);

    std::string dataRoot_;
    std::vector<std::string> defaultOrder_;        // lower-case keys, as registered
    std::string configFile_;
    std::map<std::string, std::string> defaults_;  // lower-case keys
    std::map<std::string, std::string> file_;      // lower-case keys
};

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
};

Paths initializePaths(const Config& config);

// The web admin's cookie key: the bytes of SessionKey when set, else 32 random bytes kept in
// DataPath/"session.key" (owner-only), made once and read on every later start. When the key
// file cannot be read or written, the error comes with a fresh key that is good for this run.
Result<std::string> loadSessionKey(const Config& config);

}  // namespace sv
