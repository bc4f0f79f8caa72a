// systemd behind the ServiceManager interface; see systemd_manager_linux.h for the mapping.
#include "service/systemd_manager_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "core/file.h"
#include "core/text.h"
#include "platform/service.h"
#include "service/child_process_linux.h"

namespace sv::service {

namespace svc = platform::svc;

namespace {

// The Windows service manager's own texts for the refusals systemd has no word for, so that
// both platforms explain a refused command the same way.
const char* const NotActive = "The service has not been started.";
const char* const CannotAccept = "The service cannot accept control messages at this time.";
const char* const InvalidControl = "The requested control is not valid for this service.";
// Given by start when show reports any state other than Stopped, so a pending start or stop is
// refused with it too.
const char* const AlreadyRunning = "An instance of the service is already running.";
// Reported as NotAccessible by installedUnit when no unit file of that name can be found under the
// unit directory.
const char* const DoesNotExist = "The specified service does not exist as an installed service.";

// Any byte below 0x20 or DEL counts; bytes are read unsigned, so UTF-8 sequences, all at 0x80 and
// up, pass.
bool hasControlCharacter(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A unit-file value: "%" starts a specifier, so it is doubled.
std::string escapeSpecifiers(std::string_view s) {
    // Example: a display name "100% up" becomes "100%% up"; no other character is changed.
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// "Key=value" lines of `systemctl show`.
std::map<std::string, std::string> parseProperties(std::string_view text) {
    // Lines without '=' are skipped; the value is everything after the first '=', so
    // "StatusText=a=b" maps StatusText to "a=b". A repeated key keeps its last value, and a last
    // line without a newline is still read.
    std::map<std::string, std::string> props;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        size_t eq = line.find('=');
        if (eq != std::string_view::npos) props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return props;
}

// ASCII letters, digits and - _ . @ : only; quoteSystemdWord adds / + , = to this set for words
// that need no quotes.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '@' || c == ':';
}

// "<command>: <what systemctl said>" for a command that failed.
Error exitFailure(const std::string& command, const ProgramOutput& output) {
    // Example: empty stderr and exit status 5 give "systemctl start sv.service: exit status 5".
    std::string why(trimSpace(output.err));
    if (why.empty()) why = "exit status " + std::to_string(output.exitStatus);
    return Error(command + ": " + why);
}

// A unit name: no path separator, no hidden file, nothing systemd would read otherwise.
bool isValidName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name)
        if (!isNameChar(c)) return false;
    return true;
}

}  // namespace

// The exact texts stateFromSystemd compares StatusText against, so the running service must post
// these strings word for word for Paused and the pending states to be seen.
std::string_view statusText(uint32_t state) {
    switch (state) {
        case svc::Stopped: return "Stopped";
        case svc::StartPending: return "Start pending";
        case svc::StopPending: return "Stop pending";
        case svc::Running: return "Running";
        case svc::Paused: return "Paused";
        default: return "Unknown";
    }
}

// Example: ActiveState "active" with StatusText "Paused" gives Paused, "active" with any other
// text gives Running, and "reloading" is read like "active". A property systemctl left out arrives
// as an empty string and so yields Stopped.
uint32_t stateFromSystemd(std::string_view activeState, std::string_view text) {
    if (activeState == "activating") return svc::StartPending;
    if (activeState == "deactivating") return svc::StopPending;
    if (activeState == "active" || activeState == "reloading") {
        if (text == statusText(svc::Paused)) return svc::Paused;
        if (text == statusText(svc::StopPending)) return svc::StopPending;
        if (text == statusText(svc::StartPending)) return svc::StartPending;
        return svc::Running;
    }
    return svc::Stopped;  // inactive, failed, or no such unit
}

std::string quoteSystemdWord(std::string_view word) {
    bool plain = !word.empty();
    for (char c : word)
        if (!(isNameChar(c) || c == '/' || c == '+' || c == ',' || c == '=')) plain = false;
    if (plain) return std::string(word);

    std::string out = "\"";
    for (char c : word) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;  // specifier
            case '$': out += "$$"; break;  // environment variable
            default: out += c;
        }
    }
    out += '"';
    return out;
}

Result<std::string> unitFileText(const ServiceRegistration& reg, const SystemdOptions& options) {
    // A line break in any of these would start a directive of its own in the unit file.
    for (std::string_view v : {std::string_view(reg.program), std::string_view(reg.displayName),
                               std::string_view(options.workingDirectory)}) {
        // Every value is checked before any text is built, and the first offending one is named in
        // the error.
        if (hasControlCharacter(v)) return {{}, Error("unit file value holds a control character: " + std::string(v))};
    }
    for (const std::string& a : reg.arguments)
        if (hasControlCharacter(a)) return {{}, Error("unit file value holds a control character: " + a)};

    // ExecStart is the quoted program followed by each quoted argument, separated by single
    // spaces.
    std::string execStart = quoteSystemdWord(reg.program);
    for (const std::string& a : reg.arguments) execStart.append(" ").append(quoteSystemdWord(a));

    std::string text;
    text += "[Unit]\n";
    text += "Description=" + escapeSpecifiers(reg.displayName) + "\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    text += "\n[Service]\n";
    // With Type=notify systemd keeps the unit activating until the main process reports readiness,
    // and only that process may notify; stateFromSystemd reads activating as Start pending.
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + execStart + "\n";
    text += "WorkingDirectory=" + escapeSpecifiers(options.workingDirectory) + "\n";
    // Restarts after an unclean exit, not after a systemctl stop.
    text += "Restart=on-failure\n";
    // Start-up lasts until the blocklist is loaded, or downloaded on the very first start.
    text += "TimeoutStartSec=infinity\n";
    text += "\n[Install]\n";
    // Takes effect only when the unit is enabled, which install does not do.
    text += "WantedBy=multi-user.target\n";
    return {text, {}};
}

Error SystemdServiceManager::reachable() const {
    // An empty bootedMarker skips the check entirely.
    if (!options_.bootedMarker.empty() && !isDirectory(options_.bootedMarker))
        return Error("systemd is not running (no " + options_.bootedMarker + ")");
    return {};
}

std::string SystemdServiceManager::unitPath(std::string_view unit) const {
    return joinPath({options_.unitDirectory, unit});
}

ManagerResult<std::string> SystemdServiceManager::installedUnit(std::string_view name) const {
    // Checks run in order: systemd reachable, name valid, then unit file present; only the last
    // looks at the unit directory.
    if (Error e = reachable()) return {{}, {ManagerFailure::Unreachable, e}};
    if (!isValidName(name))
        return {{}, {ManagerFailure::NotAccessible, Error("invalid service name: " + std::string(name))}};
    std::string unit = std::string(name) + ".service";
    // statPath's result is truthy on failure, as Error is elsewhere here, so any failure to stat
    // the unit file counts as not installed.
    if (statPath(unitPath(unit))) return {{}, {ManagerFailure::NotAccessible, Error(DoesNotExist)}};
    return {unit, {}};
}

Error SystemdServiceManager::systemctl(const std::vector<std::string>& args) const {
    // options_.systemctl is argv[0], so SORVANTA_SYSTEMCTL can name another program.
    std::vector<std::string> argv{options_.systemctl};
    argv.insert(argv.end(), args.begin(), args.end());
    Result<ProgramOutput> r = runProgram(argv);
    // An error from runProgram itself, the program not having run, is passed on unchanged; only a
    // nonzero exit status is worded with the full command line.
    if (r.error) return r.error;
    if (r.value.exitStatus == 0) return {};
    std::string command = "systemctl";
    for (const std::string& a : args) command += " " + a;
    return exitFailure(command, r.value);
}

Result<SystemdServiceManager::UnitState> SystemdServiceManager::show(const std::string& unit) const {
    // Only ActiveState and StatusText are asked for; a nonzero exit fails the call instead of
    // reading as Stopped.
    std::vector<std::string> argv{options_.systemctl, "show", "--property=ActiveState,StatusText", unit};
    Result<ProgramOutput> r = runProgram(argv);
    if (r.error) return {{}, r.error};
    if (r.value.exitStatus != 0) return {{}, exitFailure("systemctl show " + unit, r.value)};
    auto props = parseProperties(r.value.out);
    UnitState st;
    // props[] inserts an empty value for a missing property, which maps to Stopped.
    st.state = stateFromSystemd(props["ActiveState"], props["StatusText"]);
    // Stop, pause/continue and shutdown are taken once the service runs.
    st.acceptsControls = st.state == svc::Running || st.state == svc::Paused;
    return {st, {}};
}

SystemdOptions SystemdOptions::fromEnvironment() {
    SystemdOptions o;
    // Assigns only for a set, non-empty variable and tells whether it did, so an empty variable
    // keeps the default.
    auto env = [](const char* name, std::string& into) {
        const char* v = std::getenv(name);
        if (v && *v) {
            into = v;
            return true;
        }
        return false;
    };
    env("SORVANTA_UNIT_DIR", o.unitDirectory);
    env("SORVANTA_SERVICE_DIR", o.workingDirectory);
    // Setting SORVANTA_SYSTEMCTL empties bootedMarker, so reachable() no longer checks for it.
    if (env("SORVANTA_SYSTEMCTL", o.systemctl)) o.bootedMarker.clear();
    return o;
}

ManagerError SystemdServiceManager::install(const ServiceRegistration& reg) {
    if (Error e = reachable()) return {ManagerFailure::Unreachable, e};
    // An invalid name is Failed here, where installedUnit gives NotAccessible.
    if (!isValidName(reg.name)) return {ManagerFailure::Failed, Error("invalid service name: " + reg.name)};
    const std::string unit = reg.name + ".service";
    const std::string path = unitPath(unit);
    // A unit file that can be stat'ed means the service exists; Exists carries no error text.
    if (!statPath(path)) return {ManagerFailure::Exists, {}};

    // The unit text is built and checked before any directory or file is written, so a control
    // character leaves the system untouched.
    Result<std::string> text = unitFileText(reg, options_);
    if (text.error) return {ManagerFailure::Failed, text.error};

    std::error_code ec;
    // create_directories reports no error when the directory already exists, so installing again
    // after a remove goes through.
    std::filesystem::create_directories(options_.workingDirectory, ec);
    if (ec) return {ManagerFailure::Failed, Error("mkdir " + options_.workingDirectory + ": " + ec.message())};

    if (Error e = writeFileAtomic(path, text.value, 0644)) return {ManagerFailure::Failed, e};
    ::chmod(path.c_str(), 0644);
    // If systemd cannot reload, the new file is unlinked so no unit stays on disk that systemd has
    // not loaded; the unlink result is ignored.
    if (Error e = systemctl({"daemon-reload"})) {
        ::unlink(path.c_str());
        return {ManagerFailure::Failed, e};
    }
    return {};
}

ManagerError SystemdServiceManager::remove(std::string_view name) {
    ManagerResult<std::string> unit = installedUnit(name);
    if (unit.error) return unit.error;
    // An administrator may have enabled it; its links must not outlive the unit.
    if (Error e = systemctl({"disable", "--quiet", unit.value})) return {ManagerFailure::Failed, e};
    std::string path = unitPath(unit.value);
    // A unit file already gone (ENOENT) counts as removed, so removal goes on to the reload.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return {ManagerFailure::Failed, Error::fromErrno("remove", path, errno)};
    // The reload makes systemd drop the deleted unit; if it fails the file is already gone and
    // Failed is returned.
    if (Error e = systemctl({"daemon-reload"})) return {ManagerFailure::Failed, e};
    return {};
}

ManagerError SystemdServiceManager::start(std::string_view name, const std::vector<std::string>&) {
    // The start arguments have no place in a systemd start; the service does not read them.
    ManagerResult<std::string> unit = installedUnit(name);
    if (unit.error) return unit.error;
    // Any state but Stopped is refused, pending states included.
    Result<UnitState> st = show(unit.value);
    if (st.error) return {ManagerFailure::Failed, st.error};
    if (st.value.state != svc::Stopped) return {ManagerFailure::Failed, Error(AlreadyRunning)};
    // --no-block returns once the start job is queued; with Type=notify and no start timeout a
    // blocking start would wait until the service reports ready.
    if (Error e = systemctl({"start", "--no-block", unit.value})) return {ManagerFailure::Failed, e};
    return {};
}

ManagerResult<uint32_t> SystemdServiceManager::control(std::string_view name, uint32_t control) {
    ManagerResult<std::string> unit = installedUnit(name);
    if (unit.error) return {0, unit.error};
    // Every refusal is Failed with state 0.
    auto refused = [](Error e) { return ManagerResult<uint32_t>{0, {ManagerFailure::Failed, std::move(e)}}; };

    Result<UnitState> st = show(unit.value);
    if (st.error) return refused(st.error);
    // A stopped unit refuses every control, Interrogate included.
    if (st.value.state == svc::Stopped) return refused(Error(NotActive));

    Error sent;
    switch (control) {
        case svc::Stop:
        case svc::Pause:
        case svc::Continue:
            // Stop, Pause and Continue need Running or Paused; a pending state gives CannotAccept.
            if (!st.value.acceptsControls) return refused(Error(CannotAccept));
            if (control == svc::Stop)
                sent = systemctl({"stop", "--no-block", unit.value});
            else
                sent = systemctl({"kill", "--kill-who=main", "--signal", control == svc::Pause ? "SIGUSR1" : "SIGUSR2",
                                  unit.value});
            break;
        case svc::Interrogate:
            // Interrogate sends nothing and reports the state just read.
            return {st.value.state, {}};
        default:
            return refused(Error(InvalidControl));
    }
    if (sent) return refused(sent);
    // Read again after sending, so the result is the state right after the request, not
    // necessarily the awaited one.
    st = show(unit.value);
    if (st.error) return refused(st.error);
    return {st.value.state, {}};
}

// The same unit checks as control but no Stopped refusal: a stopped or failed unit reports
// Stopped.
ManagerResult<uint32_t> SystemdServiceManager::queryState(std::string_view name) {
    ManagerResult<std::string> unit = installedUnit(name);
    if (unit.error) return {0, unit.error};
    Result<UnitState> st = show(unit.value);
    if (st.error) return {0, {ManagerFailure::Failed, st.error}};
    return {st.value.state, {}};
}

}  // namespace sv::service
