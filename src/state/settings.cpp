// The settings record: defaults, its file and its text form.
#include "state/settings.h"

#include "core/file.h"
#include "core/log.h"
#include "state/data_file.h"
#include "typedstream/typedstream.h"

namespace sv {

namespace {

// The ten flags in file order, with the names String() shows.
struct FlagField {
    // With a pointer to member, one table drives reset, assign, Load, Save and String. The table
    // order is the file order, so moving an entry would load old files into the wrong flags.
    const char* name;
    std::atomic<bool> Settings::*field;
    bool defaultValue;
};

// reset takes its defaults from here while a new Settings takes them from the member initializers
// in the header; the two agree and must be kept so.
constexpr FlagField kFlags[] = {
    {"SorvantaServerEnabled", &Settings::FilteringEnabled, true},
    {"BlockServerEnabled", &Settings::BlockServerEnabled, true},
    {"CacheServerEnabled", &Settings::CacheServerEnabled, true},
    {"TraverseBlocklistSubdomains", &Settings::TraverseBlocklistSubdomains, false},
    {"TraverseCustomBlocklistSubdomains", &Settings::TraverseCustomBlocklistSubdomains, false},
    {"TraverseExternalBlocklistSubdomains", &Settings::TraverseExternalBlocklistSubdomains, false},
    {"TraverseExceptionsSubdomains", &Settings::TraverseExceptionsSubdomains, false},
    {"TraverseExternalExceptionsSubdomains", &Settings::TraverseExternalExceptionsSubdomains, false},
    {"ShowRequestQuerystring", &Settings::ShowRequestQuerystring, false},
    {"EnableBlocklist", &Settings::EnableBlocklist, true},
};

// The same rule for the history limit: it matches the header's initializer of 50.
constexpr int64_t kDefaultHistoryLimit = 50;

}  // namespace

Settings::Settings(std::string filename) : filename_(std::move(filename)) {}

void Settings::reset(std::string filename) {
    std::unique_lock lock(mu_);
    filename_ = std::move(filename);
    HistoryLimit = kDefaultHistoryLimit;
    for (const FlagField& f : kFlags) (this->*f.field) = f.defaultValue;
}

std::string Settings::filename() const {
    std::shared_lock lock(mu_);
    return filename_;
}

void Settings::assign(const Settings& other) {
    // Taking the same mutex shared and then unique would block forever, hence the early return.
    if (&other == this) return;
    std::shared_lock theirs(other.mu_);
    std::unique_lock lock(mu_);
    HistoryLimit = other.HistoryLimit.load();
    for (const FlagField& f : kFlags) (this->*f.field) = (other.*f.field).load();
}

Error Settings::Load() {
    std::unique_lock lock(mu_);
    Result<std::string> file = readFile(filename_);
    if (file.error) return file.error;

    typedstream::Decoder dec(file.value);
    if (Error e = readDataFileHeader(dec, settingsSignature, settingsVersion, "settings")) return e;

    // Each value goes to its own field; a missing or damaged one keeps the field as it was and
    // the rest still load. Only the last decode's result is reported.
    int64_t limit = 0;
    // A decode that fails after its message was framed, such as a value of another type, has still
    // consumed that message, so the next decode reads the next value.
    if (!dec.decodeInt(limit)) HistoryLimit = limit;
    Error last;
    for (const FlagField& f : kFlags) {
        bool value = false;
        // When the file ends early each remaining flag gets an end-of-input error, so that is what
        // Load returns.
        last = dec.decodeBool(value);
        if (!last) (this->*f.field) = value;
    }
    return last;
}

Error Settings::Save() const {
    std::shared_lock lock(mu_);
    std::string bytes;
    typedstream::Encoder enc(bytes);
    // Once one encode fails the rest are skipped and the partial bytes are dropped; nothing is
    // written.
    Error e = writeDataFileHeader(enc, settingsSignature, settingsVersion);
    if (!e) e = enc.encodeInt(HistoryLimit);
    for (const FlagField& f : kFlags) {
        if (!e) e = enc.encodeBool(this->*f.field);
    }
    if (e) return e;
    return writeFileAtomic(filename_, bytes);
}

std::string Settings::String() const {
    std::shared_lock lock(mu_);
    // The result looks like "settings[filename = <path>, HistoryLimit = 50, SorvantaServerEnabled
    // = true, ...]", with the flags in file order.
    std::string out = "settings[filename = " + filename_ + ", HistoryLimit = " + std::to_string(HistoryLimit.load());
    for (const FlagField& f : kFlags) {
        out += ", ";
        out += f.name;
        out += (this->*f.field) ? " = true" : " = false";
    }
    out += ']';
    return out;
}

Error initializeSettings(Settings& settings, const std::string& path) {
    log::info("Loading Settings");
    // Resetting first means a missing file or missing values leave the defaults; the load error,
    // such as a missing file at the first start, still goes to the caller.
    settings.reset(path);
    return settings.Load();
}

}  // namespace sv
