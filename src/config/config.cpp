// The configuration registry: defaults, the configuration file in the data root, and look-ups.
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "config/config_formats.h"
#include "core/file.h"
#include "core/log.h"
#include "core/text.h"

namespace sv {
namespace {

// The data root made absolute against the working directory, cleaned.
std::string absoluteDirectory(const std::string& dir) {
    // Absolute: rooted, or (Windows) starting with a drive letter.
    const bool drive = dir.size() >= 2 && dir[1] == ':';
    if (!dir.empty() && (dir[0] == '/' || drive)) return cleanPath(dir);
    std::string cwd;
    // With a null buffer getcwd allocates the result, which is freed after copying; if getcwd
    // fails, the relative directory is only cleaned.
    if (char* wd = ::getcwd(nullptr, 0)) {
        cwd = wd;
        std::free(wd);
    }
    return cleanPath(cwd.empty() ? dir : cwd + "/" + dir);
}

// The whole text as a decimal number, or nothing.
template <class T>
bool parseNumber(const std::string& text, T& value) {
    // True only when the whole text parses: '42' gives 42, while '42x' sets value to 42 yet
    // returns false, and a leading space or '+' fails.
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "on"/"off" and the other usual spellings of a switch.
bool parseSwitch(const std::string& text, bool& value) {
    const std::string t = lowerAscii(trimSpace(text));
    // On an unknown spelling, value is left untouched and false lets the caller fall back.
    if (t == "on" || t == "true" || t == "yes" || t == "1") value = true;
    else if (t == "off" || t == "false" || t == "no" || t == "0") value = false;
    else return false;
    return true;
}

// A byte count: a number, optionally followed by B, KB, MB, GB (powers of 1000) or KiB, MiB,
// GiB (powers of 1024), in any letter case.
bool parseBytes(const std::string& text, int64_t& value) {
    const std::string t = lowerAscii(trimSpace(text));
    size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    int64_t number = 0;
    if (digits == 0 || !parseNumber(t.substr(0, digits), number)) return false;
    const std::string unit(trimSpace(std::string_view(t).substr(digits)));
    static const std::pair<const char*, int64_t> units[] = {
        {"", 1}, {"b", 1}, {"kb", 1000}, {"mb", 1000'000}, {"gb", 1000'000'000},
        {"kib", int64_t{1} << 10}, {"mib", int64_t{1} << 20}, {"gib", int64_t{1} << 30}};
    for (const auto& [name, factor] : units) {
        if (unit != name) continue;
        // Checked before multiplying so the product cannot overflow: 9000000000 GiB exceeds
        // INT64_MAX / 2^30 and fails.
        if (number > INT64_MAX / factor) return false;
        value = number * factor;
        return true;
    }
    // Any unit not in the table, such as 'k' or 'tb', fails the whole text.
    return false;
}

}  // namespace

// The key must already be lower-cased; these are the keys logConfig never writes.
bool isSecretKey(std::string_view lowerKey) {
    return lowerKey == "sessionkey" || lowerKey == "initialpassword" || lowerKey == "followtoken";
}

// Matches the lower-cased table entries exactly and any key ending in 'listen', so 'metricslisten'
// counts without being listed.
bool isNetworkLocalKey(std::string_view lowerKey) {
    static constexpr std::string_view kLocal[] = {"dnsport",     "httplisten",    "blockserverlisten", "tlscertificatefile",
                                                  "tlskeyfile",  "followprimary", "followtoken",       "followinterval",
                                                  "datapath",    "logspath",      "cachepath",         "sessionkey"};
    for (std::string_view k : kLocal)
        if (lowerKey == k) return true;
    // Listening addresses that later features add (…Listen) are local too.
    return endsWith(lowerKey, "listen");
}

Config::Config(std::string_view systemDrive) {
    setDefault("RelayNameServer", "8.8.8.8");
    setDefault("HttpListen", ":8053");
    setDefault("log-level", "info");
    // The path defaults below are built from this root, so it is set before them; readConfigFile
    // also looks for the file here, once the root is made absolute.
    dataRoot_ = joinPath({systemDrive, "ProgramData", "Kalnor", "Sorvanta"});
    setDefault("DataPath", joinPath({dataRoot_, "data"}));
    setDefault("LogsPath", joinPath({dataRoot_, "logs"}));
    setDefault("CachePath", joinPath({dataRoot_, "cache"}));
    setDefault("SessionKey", "");
    setDefault("InitialPassword", "");
    setDefault("DnsPort", "53");
    setDefault("BlockServerListen", ":80");
    setDefault("RelayNameServerPort", "53");
    // Not set: the blocklist comes from the public lists below. A chunked update service is one
    // more source when set.
    setDefault("UpdateIndexURL", "");
    setDefault("UpdateChunkBaseURL", "");
    setDefault("BlocklistSources", std::string(defaultBlocklistSources));
    setDefault("MaxRelaysInFlight", "4096");
    setDefault("QueryLog", "on");
    setDefault("QueryLogClients", "full");
    setDefault("QueryLogRetentionDays", "30");
    setDefault("QueryLogMaxBytes", "1GiB");
    // Not set: this server follows nobody.
    setDefault("FollowPrimary", "");
    setDefault("FollowToken", "");
    setDefault("FollowInterval", "60");
    // These keys have no default, so get gives an empty string for them unless the file sets them;
    // only their spelling is recorded.
    for (std::string_view key : {"RelayTrustFile", "TlsCertificateFile", "TlsKeyFile"}) spelling_[lowerAscii(key)] = key;
    // Typed values here come from the defaults alone; initializeConfig must run to apply the
    // configuration file.
    parseTyped();
}

Config Config::fromEnvironment() {
    const char* drive = std::getenv("SystemDrive");
    return Config(drive ? drive : "");
}

void Config::setDefault(std::string_view key, std::string value) {
    std::string k = lowerAscii(key);
    // A key set again keeps its first place in defaultOrder_, so it is listed once; the later
    // value and spelling win.
    if (defaults_.find(k) == defaults_.end()) defaultOrder_.push_back(k);
    spelling_[k] = std::string(key);
    defaults_[k] = std::move(value);
}

void Config::initializeConfig() {
    // The file is read first because parseTyped reads file_ through get.
    readConfigFile();
    parseTyped();
}

void Config::readConfigFile() {
    const std::string dir = absoluteDirectory(dataRoot_);
    configFile_.clear();
    for (std::string_view ext : configExtensions) {
        std::string candidate = dir + "/config." + std::string(ext);
        // An error from statPath counts as absent, and the next extension in configExtensions is
        // tried.
        if (statPath(candidate)) continue;
        // The first candidate that exists is the file, even when it cannot be read or parsed.
        configFile_ = candidate;
        Result<std::string> text = readFile(candidate);
        // On a read or parse failure file_ stays as it was, while configFile_ still names the file
        // that logConfig reports.
        if (text.error) return;
        Result<ConfigValues> values = parseConfigText(ext, text.value);
        if (values.error) return;
        file_ = std::move(values.value);
        return;
    }
}

std::string Config::get(std::string_view key) const {
    std::string k = lowerAscii(key);
    // File values win over defaults and keys match in any letter case; an empty file value still
    // wins here, while orDefault treats it as unset.
    if (auto it = file_.find(k); it != file_.end()) return it->second;
    if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
    return {};
}

void Config::set(std::string_view key, std::string value) {
    file_[lowerAscii(key)] = std::move(value);
    parseTyped();
}

std::string Config::orDefault(std::string_view key) const {
    std::string value = get(key);
    // at() throws for a key without a default, so only keys given one in the constructor may be
    // passed.
    return value.empty() ? defaults_.at(lowerAscii(key)) : value;
}

void Config::parseTyped() {
    Typed t;
    t.relayNameServer = get("RelayNameServer");
    t.relayNameServerPort = orDefault("RelayNameServerPort");
    t.relayTrustFile = get("RelayTrustFile");
    // A missing, non-numeric, zero or negative count is replaced by the parsed default text.
    if (!parseNumber(get("MaxRelaysInFlight"), t.maxRelaysInFlight) || t.maxRelaysInFlight <= 0)
        parseNumber(defaults_.at("maxrelaysinflight"), t.maxRelaysInFlight);
    const std::string port = orDefault("DnsPort");
    unsigned number = 0;
    // Values from 0 to 65535 are accepted; '70000' or '53a' sets an error naming the text instead
    // of a value.
    if (parseNumber(port, number) && number <= 65535) t.dnsPort.value = static_cast<uint16_t>(number);
    else t.dnsPort.error = Error("invalid DnsPort " + port);
    t.httpListen = get("HttpListen");
    t.blockServerListen = get("BlockServerListen");
    t.logLevel = get("log-level");
    t.dataPath = get("DataPath");
    t.logsPath = get("LogsPath");
    t.cachePath = get("CachePath");
    t.sessionKey = get("SessionKey");
    t.initialPassword = get("InitialPassword");
    t.updateIndexURL = get("UpdateIndexURL");
    t.updateChunkBaseURL = get("UpdateChunkBaseURL");
    t.blocklistSources = get("BlocklistSources");
    // Spaces are trimmed, so a value of spaces alone is the same as an empty one.
    t.followPrimary = std::string(trimSpace(get("FollowPrimary")));
    t.followToken = std::string(trimSpace(get("FollowToken")));
    // A missing, non-numeric, zero or negative interval becomes 60.
    if (!parseNumber(get("FollowInterval"), t.followInterval) || t.followInterval <= 0) t.followInterval = 60;
    parseQueryLogKeys(t);
    // typed_ is replaced as a whole once every field is computed.
    typed_ = std::move(t);
}

void Config::parseQueryLogKeys(Typed& t) const {
    const std::string on = orDefault("QueryLog");
    // An invalid switch still yields a usable value, on, with the error kept beside it; the other
    // query-log keys follow the same pattern.
    if (!parseSwitch(on, t.queryLog.value)) {
        t.queryLog.value = true;
        t.queryLog.error = Error("invalid QueryLog " + on);
    }
    const std::string clients = orDefault("QueryLogClients");
    const std::string c = lowerAscii(trimSpace(clients));
    if (c == "full" || c == "none") t.queryLogClients.value = c;
    else if (c == "anonymised" || c == "anonymized") t.queryLogClients.value = "anonymised";
    else {
        t.queryLogClients.value = "full";
        t.queryLogClients.error = Error("invalid QueryLogClients " + clients);
    }
    const std::string days = orDefault("QueryLogRetentionDays");
    int64_t n = 0;
    // Retention must be 1 to 3650 days after trimming: '0' or ' 4000 ' gives 30 with an error.
    if (parseNumber(std::string(trimSpace(days)), n) && n >= 1 && n <= 3650) {
        t.queryLogRetentionDays.value = n;
    } else {
        t.queryLogRetentionDays.value = 30;
        t.queryLogRetentionDays.error = Error("invalid QueryLogRetentionDays " + days);
    }
    // Less than a mebibyte would prune the log away at every batch.
    const std::string bytes = orDefault("QueryLogMaxBytes");
    // 1 MiB (1048576 bytes) is the least accepted: '500KB' is 500000 bytes and falls back to 1 GiB
    // with an error.
    if (parseBytes(bytes, n) && n >= (int64_t{1} << 20)) {
        t.queryLogMaxBytes.value = n;
    } else {
        t.queryLogMaxBytes.value = int64_t{1} << 30;
        t.queryLogMaxBytes.error = Error("invalid QueryLogMaxBytes " + bytes);
    }
}

std::vector<std::string> Config::keys() const {
    // Defaults come first in the order they were set, then keys found only in the file, in file_'s
    // iteration order.
    std::vector<std::string> out = defaultOrder_;
    for (const auto& [k, v] : file_)
        if (defaults_.find(k) == defaults_.end()) out.push_back(k);
    return out;
}

void Config::logConfig() const {
    log::info("Configfile:", configFile_);
    std::vector<std::string> keys = defaultOrder_;
    for (const auto& [k, v] : file_)
        if (defaults_.find(k) == defaults_.end()) keys.push_back(k);
    for (const std::string& k : keys) {
        // Secret keys are skipped whatever their source, file or default.
        if (isSecretKey(k)) continue;
        log::info("[config]", k, "=", get(k));
    }
}

}  // namespace sv
