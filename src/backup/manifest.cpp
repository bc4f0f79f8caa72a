// Reading and writing the backup manifest.
#include "backup/manifest.h"

#include <nlohmann/json.hpp>

#include "backup/archive.h"
#include "core/crypto.h"
#include "config/config.h"
#include "core/log.h"

namespace sv::backup {
namespace {

using nlohmann::json;

// Accepts exactly 64 characters of lowercase hex, the length of a SHA-256 digest; an uppercase
// letter makes the digest unusable.
bool isHexDigest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// Parts and files keep the order they have in the manifest. The JSON is indented by two spaces and
// ends with a newline.
std::string encodeManifest(const Manifest& m) {
    json parts = json::array();
    for (const ManifestPart& p : m.parts) {
        json files = json::array();
        for (const ManifestFile& f : p.files) files.push_back({{"name", f.name}, {"size", f.size}, {"sha256", f.sha256}});
        parts.push_back({{"name", p.name}, {"files", std::move(files)}});
    }
    json doc = {{"format", kBackupFormat}, {"formatVersion", m.formatVersion}, {"version", m.version},
                {"created", m.created},   {"secrets", m.secrets},              {"parts", std::move(parts)}};
    return doc.dump(2) + "\n";
}

// The first problem found ends the read. The returned manifest then holds only what was read
// before it, and `error` says why.
ManifestRead decodeManifest(std::string_view text) {
    ManifestRead r;
    auto fail = [&](const std::string& why) {
        r.error = Error("the backup's manifest is not valid: " + why);
        return r;
    };
    // Parsing without exceptions: bad JSON gives a discarded value rather than throwing.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
    // A missing "format" yields a null value, which never equals the format string, so it fails
    // here too.
    if (doc.value("format", json()) != kBackupFormat) return fail("not a Sorvanta backup");
    auto version = doc.find("formatVersion");
    if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() < 1)
        return fail("no format version");
    Manifest& m = r.manifest;
    m.formatVersion = version->get<int64_t>();
    if (auto v = doc.find("version"); v != doc.end() && v->is_string()) m.version = v->get<std::string>();
    // Checked before created, secrets and parts are read, so a newer archive whose parts look
    // different gets the update message rather than "not valid".
    if (m.formatVersion > kBackupFormatVersion) {
        r.tooNew = true;
        r.error = Error(format("This backup was made by Sorvanta %s in backup format %d; this version (%s) reads backup "
                               "format %d and older. Update Sorvanta before restoring it.",
                               m.version.empty() ? std::string("(unknown version)") : m.version, m.formatVersion, Version,
                               kBackupFormatVersion));
        return r;
    }
    if (auto c = doc.find("created"); c != doc.end() && c->is_string()) m.created = c->get<std::string>();
    if (auto s = doc.find("secrets"); s != doc.end() && s->is_boolean()) m.secrets = s->get<bool>();
    auto parts = doc.find("parts");
    if (parts == doc.end() || !parts->is_array()) return fail("no list of parts");
    for (const json& p : *parts) {
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string() || !p.contains("files") ||
            !p["files"].is_array())
            return fail("a part has no name or no file list");
        ManifestPart part{p["name"].get<std::string>(), {}};
        // Besides safeArchiveName, a '/' is refused so that each part name stays a single path
        // component.
        if (!safeArchiveName(part.name) || part.name.find('/') != std::string::npos)
            return fail("a part has an unusable name");
        // A linear search over the parts already read; a repeated name is refused.
        for (const ManifestPart& other : m.parts)
            if (other.name == part.name) return fail("part " + part.name + " is listed twice");
        for (const json& f : p["files"]) {
            // The size must be an unsigned JSON integer, so a negative or fractional size is
            // refused.
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("size") ||
                !f["size"].is_number_unsigned() || !f.contains("sha256") || !f["sha256"].is_string())
                return fail("a file of part " + part.name + " is not described whole");
            ManifestFile file{f["name"].get<std::string>(), f["size"].get<uint64_t>(), f["sha256"].get<std::string>()};
            if (!safeArchiveName(file.name) || file.name.find('/') != std::string::npos)
                return fail("a file of part " + part.name + " has an unusable name");
            if (!isHexDigest(file.sha256)) return fail("file " + file.name + " has no SHA-256 digest");
            part.files.push_back(std::move(file));
        }
        m.parts.push_back(std::move(part));
    }
    return r;
}

// Only part names, file names and digests go in, separated by newlines and tabs. The creation
// time, the program's version and the secrets flag are left out, so the same data taken at two
// times gives the same tag. The tag is the first 32 hex characters of the SHA-256, quoted for use
// as an ETag.
std::string contentTag(const Manifest& m) {
    std::string text;
    for (const ManifestPart& p : m.parts) {
        text += p.name;
        text += '\n';
        for (const ManifestFile& f : p.files) text += f.name + '\t' + f.sha256 + '\n';
    }
    return "\"" + crypto::hex(crypto::sha256(text)).substr(0, 32) + "\"";
}

}  // namespace sv::backup
