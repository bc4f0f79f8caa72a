// The standard backup parts: where each file lives, the loader that checks an incoming one, and
// how the running server takes a restored one.
#include "backup/standard_parts.h"

#include "backup/backups.h"

#include <algorithm>

#include "activity/history.h"
#include "config/config.h"
#include "config/config_formats.h"
#include "core/file.h"
#include "core/log.h"
#include "core/text.h"
#include "lists/lists.h"
#include "localnames/local_names_file.h"
#include "localnames/local_names_store.h"
#include "state/api_tokens.h"
#include "state/blocklist_sources.h"
#include "state/profile.h"
#include "state/settings.h"

namespace sv::backup {
namespace {

// The text after the first dot: "config.yaml" gives "yaml". With no dot, find gives npos, and npos
// + 1 wraps to 0, so the whole name comes back.
std::string_view extensionOf(std::string_view configName) { return configName.substr(configName.find('.') + 1); }

// Only the exact form "config.<ext>" for a known extension; 7 is the length of "config.". So
// "config.yaml.bak" is refused, because its length differs.
bool isConfigName(std::string_view name) {
    for (std::string_view ext : configExtensions)
        if (name.size() == 7 + ext.size() && startsWith(name, "config.") && endsWith(name, ext)) return true;
    return false;
}

// The configuration file the program reads: the first of the extensions that exists.
const PartFile* activeConfig(const std::vector<PartFile>& files) {
    // The outer loop runs over the extensions, so the order of configExtensions decides which file
    // wins when several exist, whatever the order of `files`.
    for (std::string_view ext : configExtensions)
        for (const PartFile& f : files)
            if (extensionOf(f.name) == ext) return &f;
    return nullptr;
}

// Refuses any byte of zero; it is the only check the hosts files get.
Error refuseNul(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) return Error("not a text file");
    return {};
}

// Loads the staged file into a throwaway Store, so only its load error matters.
Error loadStore(const std::string& staged) {
    Store check(staged);
    return check.Load();
}

// Logs only when `e` holds an error. It returns void, so a reload lambda can end with `return
// logFailure(...)`.
void logFailure(std::string_view what, const Error& e) {
    if (e) log::errorf("Restore: reloading the %s: %s", what, e);
}

}  // namespace

// A folder part rooted at the data root that takes only files named config.<ext>, checked with the
// parser that matches each file's extension.
BackupPart configurationPart(const Config& config) {
    BackupPart p;
    p.name = "config";
    p.title = "configuration file";
    p.path = config.dataRoot();
    p.folder = true;
    p.accepts = isConfigName;
    // Checked with the parser of its own extension (the staged path carries the name).
    p.validate = [](const std::string& staged, std::string_view bytes) -> Error {
        // The text after the last '/' is the staged file's name, from which its extension is
        // taken.
        std::string name = staged.substr(staged.find_last_of('/') + 1);
        return parseConfigText(extensionOf(name), bytes).error;
    };
    // Copied into both lambdas so they still hold the key spellings after `config` is gone.
    std::map<std::string, std::string> spelling = config.keySpellings();
    // Unreadable file: no value and no error, so the file is left out. With secrets asked for, or
    // when the file has no secret key, its bytes go out as they are. Otherwise the file is
    // rewritten from the parsed values without the secret keys.
    p.exportFile = [spelling](const PartFile& f, bool includeSecrets) -> Result<std::optional<std::string>> {
        Result<std::optional<std::string>> r;
        Result<ConfigValues> values = parseConfigText(extensionOf(f.name), f.bytes);
        if (values.error) {
            // The server runs on its defaults while its file cannot be read; so does a copy.
            log::warnf("The configuration file %s cannot be read (%s): it is left out of the backup", f.name, values.error);
            return r;
        }
        if (includeSecrets) {
            r.value = f.bytes;
            return r;
        }
        bool secrets = std::any_of(values.value.begin(), values.value.end(), [](auto& kv) { return isSecretKey(kv.first); });
        if (!secrets) {
            r.value = f.bytes;
            return r;
        }
        std::erase_if(values.value, [](auto& kv) { return isSecretKey(kv.first); });
        r.value = writeConfigText(extensionOf(f.name), values.value, spelling);
        return r;
    };
    std::string root = p.path;
    // Merges an incoming configuration with this machine's own file, keeping the keys chosen by
    // `kept` from the local side.
    p.adapt = [spelling, root](std::vector<PartFile> incoming, const Incoming& how) -> Result<std::vector<PartFile>> {
        Result<std::vector<PartFile>> r;
        // The keys this machine keeps: its own network, folders and follow setting on a follower;
        // its secrets when the archive came without them; none otherwise.
        auto kept = [&](const std::string& key) { return how.follower ? isNetworkLocalKey(key) : isSecretKey(key); };
        // A plain restore of an archive that carries its secrets takes the incoming files whole,
        // with no merge.
        if (!how.follower && how.withSecrets) {
            r.value = std::move(incoming);
            return r;
        }
        // A part bound to the same root, used only to read the present config files from disk.
        BackupPart self;
        self.path = root;
        self.folder = true;
        self.accepts = isConfigName;
        Result<std::vector<PartFile>> present = readPartFiles(self);
        if (present.error) {
            r.error = present.error;
            return r;
        }
        const PartFile* own = activeConfig(present.value);
        const PartFile* theirs = activeConfig(incoming);
        ConfigValues ownValues, merged;
        if (own) ownValues = parseConfigText(extensionOf(own->name), own->bytes).value;  // unreadable: none
        if (theirs) {
            Result<ConfigValues> values = parseConfigText(extensionOf(theirs->name), theirs->bytes);
            if (values.error) {
                r.error = values.error;
                return r;
            }
            // merged = the incoming keys that are not kept, plus the local values of the kept
            // keys. For example, on a follower with theirs {a=1, net=x} and own {a=2, net=y},
            // where net is network-local, merged is {a=1, net=y}.
            for (auto& [k, v] : values.value)
                if (!kept(k)) merged[k] = v;
        }
        for (auto& [k, v] : ownValues)
            if (kept(k)) merged[k] = v;
        // When the merge changes nothing, the local file is returned byte for byte, so the part
        // shows as unchanged.
        if (own && merged == ownValues) {
            r.value.push_back(*own);
            return r;
        }
        // With no local file and nothing kept that alters theirs, the incoming bytes are used as
        // they are. This parse succeeded once already above.
        if (theirs && !own) {
            bool same = true;
            Result<ConfigValues> values = parseConfigText(extensionOf(theirs->name), theirs->bytes);
            same = values.value == merged;
            if (same) {
                r.value.push_back(*theirs);
                return r;
            }
        }
        // No file on either side and nothing to write: the part stays empty.
        if (merged.empty() && !own && !theirs) return r;
        // The file keeps the local extension, else the incoming one, else "properties".
        std::string ext(own ? extensionOf(own->name) : theirs ? extensionOf(theirs->name) : "properties");
        r.value.push_back({"config." + ext, writeConfigText(ext, merged, spelling)});
        return r;
    };
    // Nothing is reloaded: only a notice that the change waits for the next start.
    p.reload = [] { log::info("The configuration file was restored: its changes take effect at the next start"); };
    return p;
}

BackupParts standardParts(const LiveObjects& live) {
    BackupParts parts;
    const Config& config = live.config;  // the lambdas below keep copies of `live`: references only
    // The file locations the server itself uses, so each part points at the same files the live
    // objects read.
    const Paths paths = initializePaths(config);
    const std::string dataPath = config.dataPath();

    parts.add(configurationPart(config));

    {
        BackupPart p;
        p.name = "settings";
        p.title = "settings";
        p.path = paths.Settings;
        // Checked by loading the staged file into a throwaway Settings.
        p.validate = [](const std::string& staged, std::string_view) {
            Settings check(staged);
            return check.Load();
        };
        // A missing file does not stop the assignment; any other load error is logged and the live
        // settings are left alone. The history limit is applied after the assignment, from the new
        // value.
        p.reload = [live, path = p.path] {
            Settings fresh(path);
            Error e = fresh.Load();
            if (e && !e.is(ErrorKind::NotFound)) return logFailure("settings", e);
            live.settings.assign(fresh);
            setHistoryLimit(live.histories, live.settings.HistoryLimit.load());
        };
        parts.add(std::move(p));
    }
    {
        BackupPart p;
        p.name = "profile";
        p.title = "profile";
        p.path = paths.Profile;
        p.keepWhenAbsent = true;  // a restore never leaves the admin without a password
        p.validate = [](const std::string& staged, std::string_view) {
            Profile check(staged);
            return check.Load();
        };
        // Reloads the live profile from its file and logs any load error.
        p.reload = [live] { logFailure("profile", live.profile.Load()); };
        parts.add(std::move(p));
    }
    {
        BackupPart p;
        p.name = "custom-blocklist";
        p.title = "custom blocklist";
        p.path = paths.CustomBlocklist;
        p.validate = [](const std::string& staged, std::string_view) { return loadStore(staged); };
        p.reload = [live] { logFailure("custom blocklist", live.lists.customBlocklist.Reload()); };
        parts.add(std::move(p));
    }
    {
        BackupPart p;
        p.name = "exceptions";
        p.title = "exceptions";
        p.path = paths.Exceptions;
        p.validate = [](const std::string& staged, std::string_view) { return loadStore(staged); };
        p.reload = [live] { logFailure("exceptions", live.lists.exceptions.Reload()); };
        parts.add(std::move(p));
    }
    {
        BackupPart p;
        p.name = "external";
        p.title = "external list files";
        p.path = paths.External;
        p.folder = true;
        // Only files ending in ".blk" or ".exc" belong to this part.
        p.accepts = [](std::string_view name) { return endsWith(name, ".blk") || endsWith(name, ".exc"); };
        // Lines that are not names are skipped when the lists are read, as at start-up.
        p.validate = [](const std::string&, std::string_view) { return Error(); };
        // Both external lists are reloaded, each from the files with its own ending.
        p.reload = [live] {
            logFailure("external blocklist", live.lists.externalBlocklist.Reload(".blk"));
            logFailure("external exceptions", live.lists.externalExceptions.Reload(".exc"));
        };
        parts.add(std::move(p));
    }
    {
        BackupPart p;
        p.name = "blocklist-sources";
        p.title = "blocklist sources";
        p.path = joinPath({dataPath, "blocklist.sources"});
        // Valid when the source URLs can be read out of the file.
        p.validate = [](const std::string&, std::string_view bytes) { return sourceURLsOf(bytes).error; };
        // The URLs alone: what a run learnt about each is this machine's own.
        p.exportFile = [](const PartFile& f, bool) -> Result<std::optional<std::string>> {
            Result<std::optional<std::string>> r;
            Result<std::vector<std::string>> urls = sourceURLsOf(f.bytes);
            if (urls.error) {
                r.error = urls.error;
                return r;
            }
            std::vector<BlocklistSource> bare;
            for (std::string& url : urls.value) {
                BlocklistSource source;
                source.url = std::move(url);
                bare.push_back(std::move(source));
            }
            r.value = encodeBlocklistSources(bare);
            return r;
        };
        // A read error becomes the URL error. A missing file leaves an empty URL list, which is
        // still passed to ReplaceURLs; any other error stops here. The update runs only when a
        // callback was given.
        p.reload = [live, path = p.path] {
            Result<std::string> text = readFile(path);
            Result<std::vector<std::string>> urls = text.error ? Result<std::vector<std::string>>{{}, text.error}
                                                               : sourceURLsOf(text.value);
            if (urls.error && !urls.error.is(ErrorKind::NotFound)) return logFailure("blocklist sources", urls.error);
            logFailure("blocklist sources", live.sources.ReplaceURLs(urls.value));
            if (live.updateBlocklist) live.updateBlocklist();
        };
        parts.add(std::move(p));
    }
    {
        BackupPart p;
        p.name = "local-names";
        p.title = "local names";
        p.path = joinPath({dataPath, localnames::kFileName});
        // Decoded with the live store's upstream check. The fatal error wins; otherwise the first
        // problem found refuses the file.
        p.validate = [live](const std::string&, std::string_view bytes) -> Error {
            localnames::DecodedLocalNames decoded = localnames::decodeLocalNames(bytes, live.localNames.upstreamCheck());
            if (decoded.fatal) return decoded.fatal;
            if (!decoded.problems.empty()) return Error(decoded.problems.front());
            return {};
        };
        // Re-initializes the store from the restored file and the hosts folder together.
        p.reload = [live, path = p.path, hosts = joinPath({dataPath, "hosts"})] {
            live.localNames.initialize(path, hosts);
        };
        parts.add(std::move(p));
    }
    {
        BackupPart p;
        p.name = "hosts";
        p.title = "hosts files";
        p.path = joinPath({dataPath, "hosts"});
        p.folder = true;
        p.validate = [](const std::string&, std::string_view bytes) { return refuseNul(bytes); };
        p.reload = [live] { live.localNames.refreshHostsFiles(); };
        parts.add(std::move(p));
    }
    {
        BackupPart p;
        p.name = "api-tokens";
        p.title = "API tokens";
        p.path = joinPath({dataPath, kApiTokensFileName});
        // ownerOnly is set only on this part among the standard ones.
        p.ownerOnly = true;
        p.validate = [](const std::string&, std::string_view bytes) { return decodeApiTokens(bytes).error; };
        // Without the last-used times, which change with every use and are this machine's own.
        p.exportFile = [](const PartFile& f, bool) -> Result<std::optional<std::string>> {
            Result<std::optional<std::string>> r;
            Result<std::vector<ApiToken>> tokens = decodeApiTokens(f.bytes);
            // A file that cannot be decoded makes the export fail, rather than being left out.
            if (tokens.error) r.error = tokens.error;
            else r.value = encodeApiTokens(tokens.value, false);
            return r;
        };
        p.reload = [live] { logFailure("API tokens", live.tokens.reload()); };
        parts.add(std::move(p));
    }
    return parts;
}

}  // namespace sv::backup
