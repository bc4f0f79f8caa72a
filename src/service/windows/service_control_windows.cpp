// advapi32 behind the service-manager seam.
#include "service/windows/service_control_windows.h"

#include <windows.h>

#include <vector>

#include "service/windows/win_text.h"

namespace sv::service {

namespace {

// SC_HANDLE values travel as Handle through the seam; both casts only reinterpret the pointer
// bits.
SC_HANDLE sc(Handle h) { return reinterpret_cast<SC_HANDLE>(h); }
Handle handleOf(SC_HANDLE h) { return reinterpret_cast<Handle>(h); }

// The seam's HKeyLocalMachine is the 32-bit value; the real predefined key is sign-extended.
HKEY key(Handle h) { return h == HKeyLocalMachine ? HKEY_LOCAL_MACHINE : reinterpret_cast<HKEY>(h); }
Handle handleOf(HKEY k) { return reinterpret_cast<Handle>(k); }

// An LSTATUS is a Win32 error code, so it goes through the same errorFrom as the last error.
Error regError(LSTATUS status) { return win::errorFrom(static_cast<DWORD>(status)); }

// Keeps the controls-accepted mask beside the current state, so it can be seen whether Stop or
// Pause would be taken.
ServiceState stateOf(const SERVICE_STATUS& st) { return {st.dwCurrentState, st.dwControlsAccepted}; }

}  // namespace

Result<Handle> WindowsServiceManager::openSCManager(uint32_t access) {
    // Opens the local machine's services database; failure gives handle 0 and the last error.
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
    if (!h) return {0, win::lastError()};
    return {handleOf(h), {}};
}

Result<Handle> WindowsServiceManager::openService(Handle manager, std::string_view name, uint32_t access) {
    SC_HANDLE h = ::OpenServiceW(sc(manager), win::wide(name).c_str(), access);
    if (!h) return {0, win::lastError()};
    return {handleOf(h), {}};
}

Result<Handle> WindowsServiceManager::createService(Handle manager, const ServiceRegistration& reg) {
    // The registration's access, type, start and error-control fields go to CreateServiceW
    // unchanged; the null trailing arguments leave out group, tag, dependencies and account, so
    // the service runs as LocalSystem.
    SC_HANDLE h = ::CreateServiceW(sc(manager), win::wide(reg.name).c_str(), win::wide(reg.displayName).c_str(),
                                   reg.access, reg.serviceType, reg.startType, reg.errorControl,
                                   win::wide(reg.binaryPathName).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h) return {0, win::lastError()};
    return {handleOf(h), {}};
}

Error WindowsServiceManager::deleteService(Handle service) {
    if (!::DeleteService(sc(service))) return win::lastError();
    return {};
}

Error WindowsServiceManager::startService(Handle service, const std::vector<std::string>& arguments) {
    // The wide strings must outlive the call and stay in place, so argv is only filled once every
    // conversion is done; an empty list passes a null array.
    std::vector<std::wstring> wide;
    for (const std::string& a : arguments) wide.push_back(win::wide(a));
    std::vector<LPCWSTR> argv;
    for (const std::wstring& w : wide) argv.push_back(w.c_str());
    if (!::StartServiceW(sc(service), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()))
        return win::lastError();
    return {};
}

Result<ServiceState> WindowsServiceManager::controlService(Handle service, uint32_t control) {
    SERVICE_STATUS st{};
    // On failure the status is dropped and a default ServiceState comes back with the error.
    if (!::ControlService(sc(service), control, &st)) return {{}, win::lastError()};
    return {stateOf(st), {}};
}

Result<ServiceState> WindowsServiceManager::queryServiceStatus(Handle service) {
    // Reads the status without sending any control.
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(sc(service), &st)) return {{}, win::lastError()};
    return {stateOf(st), {}};
}

Error WindowsServiceManager::closeServiceHandle(Handle handle) {
    if (!::CloseServiceHandle(sc(handle))) return win::lastError();
    return {};
}

Result<Handle> WindowsRegistry::regOpenKeyEx(Handle parent, std::string_view subKey, uint32_t access) {
    HKEY k = nullptr;
    LSTATUS s = ::RegOpenKeyExW(key(parent), win::wide(subKey).c_str(), 0, access, &k);
    if (s != ERROR_SUCCESS) return {0, regError(s)};
    return {handleOf(k), {}};
}

Result<CreatedKey> WindowsRegistry::regCreateKeyEx(Handle parent, std::string_view subKey, uint32_t access) {
    HKEY k = nullptr;
    DWORD disposition = 0;
    LSTATUS s = ::RegCreateKeyExW(key(parent), win::wide(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                  nullptr, &k, &disposition);
    if (s != ERROR_SUCCESS) return {{}, regError(s)};
    // The flag is true when RegCreateKeyExW opened an existing key rather than creating one.
    return {{handleOf(k), disposition == REG_OPENED_EXISTING_KEY}, {}};
}

Error WindowsRegistry::regSetValueDword(Handle k, std::string_view name, uint32_t value) {
    // Stored as a four-byte REG_DWORD.
    DWORD v = value;
    LSTATUS s = ::RegSetValueExW(key(k), win::wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                 sizeof v);
    if (s != ERROR_SUCCESS) return regError(s);
    return {};
}

Error WindowsRegistry::regSetValueExpandString(Handle k, std::string_view name, std::string_view value) {
    std::wstring v = win::wide(value);
    DWORD bytes = static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t));  // with the terminating NUL
    LSTATUS s = ::RegSetValueExW(key(k), win::wide(name).c_str(), 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(v.c_str()), bytes);
    if (s != ERROR_SUCCESS) return regError(s);
    return {};
}

Error WindowsRegistry::regDeleteKey(Handle parent, std::string_view subKey) {
    // RegDeleteKeyW fails for a key that still has subkeys.
    LSTATUS s = ::RegDeleteKeyW(key(parent), win::wide(subKey).c_str());
    if (s != ERROR_SUCCESS) return regError(s);
    return {};
}

Error WindowsRegistry::regCloseKey(Handle k) {
    LSTATUS s = ::RegCloseKey(key(k));
    if (s != ERROR_SUCCESS) return regError(s);
    return {};
}

// Example: "C:\Program Files\sv.exe" run gives C:\Program Files\sv.exe, and sv.exe run gives
// sv.exe; an unclosed quote takes the rest of the line.
std::string programNameOf(std::wstring_view line) {
    size_t end;
    if (!line.empty() && line.front() == L'"') {
        line.remove_prefix(1);
        end = line.find(L'"');
    } else {
        end = line.find_first_of(L" \t");
    }
    return win::narrow(line.substr(0, end == std::wstring_view::npos ? line.size() : end));
}

// GetCommandLineW gives the raw line, so the name is as the process was started, possibly
// relative.
std::string WindowsExecutableLookup::startName() { return programNameOf(::GetCommandLineW()); }

Result<std::string> WindowsExecutableLookup::absolute(std::string_view path) {
    std::wstring w = win::wide(path);
    // The first call with no buffer returns the size needed including the NUL; the second returns
    // the length without it, which resize then uses.
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return {{}, win::lastError()};
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (n == 0) return {{}, win::lastError()};
    full.resize(n);
    return {win::narrow(full), {}};
}

Result<ExecutableLookup::Kind> WindowsExecutableLookup::lookup(const std::string& path) {
    DWORD attrs = ::GetFileAttributesW(win::wide(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        Error e = win::lastError();
        // Only the error is meaningful on failure; it keeps its kind and gains the path, and
        // Kind::File is returned beside it.
        return {Kind::File, Error("stat " + path + ": " + e.message(), e.kind())};
    }
    return {(attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::File, {}};
}

}  // namespace sv::service
