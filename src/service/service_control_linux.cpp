// systemd behind the service-manager seam; see service_control_linux.h for the mapping.
#include "service/service_control_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/file.h"
#include "core/text.h"
#include "service/child_process_linux.h"

namespace sv::service {

namespace {

// The Windows service manager's own texts for the refusals systemd has no word for, so that
// both platforms explain a refused command the same way.
const char* const NotActive = "The service has not been started.";
const char* const CannotAccept = "The service cannot accept control messages at this time.";
const char* const InvalidControl = "The requested control is not valid for this service.";
const char* const AlreadyRunning = "An instance of the service is already running.";
const char* const DoesNotExist = "The specified service does not exist as an installed service.";
// InvalidHandle is what unitOf reports both for a handle not in the table and for the manager's
// own handle, so a service operation given the manager handle fails the same way as one given an
// unknown number.
const char* const InvalidHandle = "The handle is invalid.";

// True for any byte below 0x20 or for DEL; bytes are read unsigned, so UTF-8 bytes 0x80 and above
// pass as ordinary text.
bool hasControlCharacter(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A unit-file value: "%" starts a specifier, so it is doubled.
std::string escapeSpecifiers(std::string_view s) {
    std::string out;
    // Example: "50% load" becomes "50%% load", which systemd reads back as the original text.
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// "Key=value" lines of `systemctl show`.
std::map<std::string, std::string> parseProperties(std::string_view text) {
    // Each line is split at its first '=', so a value may itself hold '='. Lines without '=' are
    // dropped, and a repeated key keeps its last value. A last line with no newline still counts,
    // because find gives npos and substr takes the rest.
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

// The characters createService accepts in a service name; quoteSystemdWord also leaves them
// unquoted.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '@' || c == ':';
}

}  // namespace

// These texts are both what a running service reports in STATUS= and what stateFromSystemd
// compares against, so changing one changes how states are read back.
std::string_view statusText(uint32_t state) {
    switch (state) {
        case StateStopped: return "Stopped";
        case StateStartPending: return "Start pending";
        case StateStopPending: return "Stop pending";
        case StateRunning: return "Running";
        case StatePaused: return "Paused";
        default: return "Unknown";
    }
}

// ActiveState alone decides the pending states. Only an active or reloading unit is refined by its
// status text: active with StatusText "Paused" gives StatePaused (7), while any other text,
// including an empty one, gives StateRunning.
uint32_t stateFromSystemd(std::string_view activeState, std::string_view text) {
    if (activeState == "activating") return StateStartPending;
    if (activeState == "deactivating") return StateStopPending;
    if (activeState == "active" || activeState == "reloading") {
        if (text == statusText(StatePaused)) return StatePaused;
        if (text == statusText(StateStopPending)) return StateStopPending;
        if (text == statusText(StateStartPending)) return StateStartPending;
        return StateRunning;
    }
    return StateStopped;  // inactive, failed, or no such unit
}

std::string quoteSystemdWord(std::string_view word) {
    // An empty word is never plain, so it comes out as "" and still counts as one argument.
    bool plain = !word.empty();
    for (char c : word)
        if (!(isNameChar(c) || c == '/' || c == '+' || c == ',' || c == '=')) plain = false;
    if (plain) return std::string(word);

    // Example: my file%1 becomes "my file%%1" in quotes. Backslash and double quote get a
    // backslash, and '%' and '$' are doubled so systemd expands neither.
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
        if (hasControlCharacter(v)) return {{}, Error("unit file value holds a control character: " + std::string(v))};
    }
    // Arguments get the same check. The name is checked by createService, and binaryPathName is
    // not read here.
    for (const std::string& a : reg.arguments)
        if (hasControlCharacter(a)) return {{}, Error("unit file value holds a control character: " + a)};

    // ExecStart is the program followed by each argument quoted on its own: program /usr/bin/sv
    // with arguments run and "a b" gives /usr/bin/sv run "a b".
    std::string execStart = quoteSystemdWord(reg.program);
    for (const std::string& a : reg.arguments) execStart.append(" ").append(quoteSystemdWord(a));

    std::string text;
    text += "[Unit]\n";
    text += "Description=" + escapeSpecifiers(reg.displayName) + "\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    text += "\n[Service]\n";
    // With Type=notify, systemd keeps the unit activating until the main process reports ready,
    // and NotifyAccess=main accepts notifications, including STATUS=, only from that process.
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + execStart + "\n";
    text += "WorkingDirectory=" + escapeSpecifiers(options.workingDirectory) + "\n";
    text += "Restart=on-failure\n";
    // Start-up lasts until the blocklist is loaded, or downloaded on the very first start.
    text += "TimeoutStartSec=infinity\n";
    text += "\n[Install]\n";
    // The [Install] section takes effect only once the unit is enabled, and createService never
    // enables it.
    text += "WantedBy=multi-user.target\n";
    return {text, {}};
}

// Handles count up from 1 and are not reused within this object, so 0 is never handed out. The map
// records which unit each handle names, with "" for the manager.
Result<Handle> SystemdServiceManager::open(std::string unit) {
    Handle h = next_++;
    handles_[h] = std::move(unit);
    return {h, {}};
}

Result<std::string> SystemdServiceManager::unitOf(Handle service) const {
    auto it = handles_.find(service);
    if (it == handles_.end() || it->second.empty()) return {{}, Error(InvalidHandle)};
    return {it->second, {}};
}

// With the defaults this gives /etc/systemd/system/<name>.service.
std::string SystemdServiceManager::unitPath(std::string_view unit) const {
    return joinPath({options_.unitDirectory, unit});
}

// A non-zero exit becomes an error holding the command and its trimmed standard error, or "exit
// status N" when stderr is empty, e.g. "systemctl daemon-reload: exit status 1".
Error SystemdServiceManager::systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{options_.systemctl};
    argv.insert(argv.end(), args.begin(), args.end());
    Result<ProgramOutput> r = runProgram(argv);
    if (r.error) return r.error;
    if (r.value.exitStatus == 0) return {};
    std::string why(trimSpace(r.value.err));
    if (why.empty()) why = "exit status " + std::to_string(r.value.exitStatus);
    std::string command = "systemctl";
    for (const std::string& a : args) command += " " + a;
    return Error(command + ": " + why);
}

// Only non-empty variables replace a default. Setting SORVANTA_SYSTEMCTL also clears bootedMarker,
// so openSCManager then skips the systemd check.
SystemdOptions SystemdOptions::fromEnvironment() {
    SystemdOptions o;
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
    if (env("SORVANTA_SYSTEMCTL", o.systemctl)) o.bootedMarker.clear();
    return o;
}

// The access rights are ignored. The only check is the booted-marker directory, and each call
// hands out a new manager handle.
Result<Handle> SystemdServiceManager::openSCManager(uint32_t) {
    if (!options_.bootedMarker.empty() && !isDirectory(options_.bootedMarker))
        return {0, Error("systemd is not running (no " + options_.bootedMarker + ")")};
    return open("");
}

// The manager must be a handle from this object. The name may not hold '/' or start with '.', so
// the unit path stays a file directly inside the unit directory.
Result<Handle> SystemdServiceManager::openService(Handle manager, std::string_view name, uint32_t) {
    if (!handles_.count(manager)) return {0, Error(InvalidHandle)};
    if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.')
        return {0, Error("invalid service name: " + std::string(name))};
    std::string unit = std::string(name) + ".service";
    if (statPath(unitPath(unit))) return {0, Error(DoesNotExist)};
    return open(unit);
}

// The steps run in order: check the manager and name, build the text, create the working
// directory, write the unit, reload systemd. A failed reload unlinks the unit file again, but the
// created working directory stays.
Result<Handle> SystemdServiceManager::createService(Handle manager, const ServiceRegistration& reg) {
    if (!handles_.count(manager)) return {0, Error(InvalidHandle)};
    for (char c : reg.name)
        if (!isNameChar(c)) return {0, Error("invalid service name: " + reg.name)};
    // The empty-name check comes after the loop because the loop finds no bad character in an
    // empty name.
    if (reg.name.empty()) return {0, Error("invalid service name: " + reg.name)};

    Result<std::string> text = unitFileText(reg, options_);
    if (text.error) return {0, text.error};

    std::error_code ec;
    std::filesystem::create_directories(options_.workingDirectory, ec);
    if (ec) return {0, Error("mkdir " + options_.workingDirectory + ": " + ec.message())};

    std::string unit = reg.name + ".service";
    std::string path = unitPath(unit);
    if (Error e = writeFileAtomic(path, text.value, 0644)) return {0, e};
    ::chmod(path.c_str(), 0644);
    if (Error e = systemctl({"daemon-reload"})) {
        ::unlink(path.c_str());
        return {0, e};
    }
    return open(unit);
}

// Disables, then unlinks the file (a file already gone is not an error), then reloads. If
// disabling fails, nothing is deleted.
Error SystemdServiceManager::deleteService(Handle service) {
    Result<std::string> unit = unitOf(service);
    if (unit.error) return unit.error;
    // An administrator may have enabled it; its links must not outlive the unit.
    if (Error e = systemctl({"disable", "--quiet", unit.value})) return e;
    std::string path = unitPath(unit.value);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove", path, errno);
    return systemctl({"daemon-reload"});
}

// The Windows already-running text is returned unless the unit reads as stopped, so a start- or
// stop-pending unit is refused too. --no-block returns without waiting, as ServiceManager::start
// promises.
Error SystemdServiceManager::startService(Handle service, const std::vector<std::string>&) {
    // The start arguments have no place in a systemd start; the service does not read them.
    Result<std::string> unit = unitOf(service);
    if (unit.error) return unit.error;
    Result<ServiceState> st = queryServiceStatus(service);
    if (st.error) return st.error;
    if (st.value.currentState != StateStopped) return Error(AlreadyRunning);
    return systemctl({"start", "--no-block", unit.value});
}

Result<ServiceState> SystemdServiceManager::controlService(Handle service, uint32_t control) {
    Result<std::string> unit = unitOf(service);
    if (unit.error) return {{}, unit.error};
    Result<ServiceState> st = queryServiceStatus(service);
    if (st.error) return st;
    // Every control, interrogate included, is refused on a stopped unit, with the Windows text for
    // a service that has not started.
    if (st.value.currentState == StateStopped) return {{}, Error(NotActive)};

    Error sent;
    switch (control) {
        case ControlStop:
        case ControlPause:
        case ControlContinue:
            // controlsAccepted is non-zero only for Running or Paused, so a start- or stop-pending
            // unit gets CannotAccept here.
            if (st.value.controlsAccepted == 0) return {{}, Error(CannotAccept)};
            if (control == ControlStop) sent = systemctl({"stop", "--no-block", unit.value});
            else
                sent = systemctl({"kill", "--kill-who=main", "--signal",
                                  control == ControlPause ? "SIGUSR1" : "SIGUSR2", unit.value});
            break;
        case ControlInterrogate:
            // Interrogate sends nothing and returns the state just read.
            return st;
        default:
            return {{}, Error(InvalidControl)};
    }
    if (sent) return {{}, sent};
    // The state comes from a fresh query. After a pause it still reads Running until the service
    // reports "Paused" in its status text.
    return queryServiceStatus(service);
}

// A property missing from the output reads as empty, which stateFromSystemd maps to StateStopped.
// Output "ActiveState=activating" gives StateStartPending with no controls accepted.
Result<ServiceState> SystemdServiceManager::queryServiceStatus(Handle service) {
    Result<std::string> unit = unitOf(service);
    if (unit.error) return {{}, unit.error};
    std::vector<std::string> argv{options_.systemctl, "show", "--property=ActiveState,StatusText", unit.value};
    Result<ProgramOutput> r = runProgram(argv);
    if (r.error) return {{}, r.error};
    if (r.value.exitStatus != 0) {
        std::string why(trimSpace(r.value.err));
        if (why.empty()) why = "exit status " + std::to_string(r.value.exitStatus);
        return {{}, Error("systemctl show " + unit.value + ": " + why)};
    }
    auto props = parseProperties(r.value.out);
    ServiceState st;
    st.currentState = stateFromSystemd(props["ActiveState"], props["StatusText"]);
    // What the service accepts in each state: stop, pause/continue and shutdown once running.
    if (st.currentState == StateRunning || st.currentState == StatePaused) st.controlsAccepted = 7;
    return {st, {}};
}

// Closing an unknown or already closed handle is an error. The manager handle is closed the same
// way as a service handle.
Error SystemdServiceManager::closeServiceHandle(Handle handle) {
    if (handles_.erase(handle) == 0) return Error(InvalidHandle);
    return {};
}

// Every call succeeds. Open and create hand out fresh non-zero numbers and report the key as new,
// so the event-log steps run through without writing anything.
Result<Handle> SystemLogRegistry::regOpenKeyEx(Handle, std::string_view, uint32_t) { return {next_++, {}}; }
Result<CreatedKey> SystemLogRegistry::regCreateKeyEx(Handle, std::string_view, uint32_t) {
    return {{next_++, false}, {}};
}
Error SystemLogRegistry::regSetValueDword(Handle, std::string_view, uint32_t) { return {}; }
Error SystemLogRegistry::regSetValueExpandString(Handle, std::string_view, std::string_view) { return {}; }
Error SystemLogRegistry::regDeleteKey(Handle, std::string_view) { return {}; }
Error SystemLogRegistry::regCloseKey(Handle) { return {}; }

// Uses the given name, else the first NUL-terminated word of /proc/self/cmdline. A name holding
// '/', or an empty one, comes back as it is.
std::string ProcessExecutableLookup::startName() {
    std::string name = startName_;
    if (name.empty()) {
        Result<std::string> cmdline = readFile("/proc/self/cmdline");
        if (!cmdline.error) name = cmdline.value.substr(0, cmdline.value.find('\0'));
    }
    if (name.empty() || name.find('/') != std::string::npos) return name;
    // A bare name was found by the shell in PATH; find the same file.
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    // PATH is split at ':', and an empty entry means the current directory. The first executable
    // that is not a directory wins: with PATH "/usr/bin::/bin" the tries are /usr/bin/sv, ./sv,
    // /bin/sv. With no match the bare name comes back.
    while (true) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate.append("/").append(name);
        if (::access(candidate.c_str(), X_OK) == 0 && !isDirectory(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return name;
}

// An absolute path is only cleaned. A relative one is joined to the current directory: bin/sv run
// from /opt gives /opt/bin/sv.
Result<std::string> ProcessExecutableLookup::absolute(std::string_view path) {
    if (!path.empty() && path.front() == '/') return {cleanPath(path), {}};
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return {{}, Error("getwd: " + ec.message())};
    return {joinPath({cwd.string(), path}), {}};
}

// When stat fails, the Kind is File but carries no meaning. The error holds errno through
// Error::fromErrno, and callers go by the error.
Result<ExecutableLookup::Kind> ProcessExecutableLookup::lookup(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {Kind::File, Error::fromErrno("stat", path, errno)};
    return {S_ISDIR(st.st_mode) ? Kind::Directory : Kind::File, {}};
}

}  // namespace sv::service
