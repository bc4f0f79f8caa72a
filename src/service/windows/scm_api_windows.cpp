// advapi32 behind the service control manager and registry seams.
#include "service/windows/scm_api_windows.h"

#include <windows.h>

#include <vector>

#include "platform/win_text.h"

namespace sv::service {

namespace win = platform::win;

namespace {

// Service handles cross the seam as Handle values holding the SC_HANDLE pointer and are cast back
// on each call.
SC_HANDLE sc(Handle h) { return reinterpret_cast<SC_HANDLE>(h); }
Handle handleOf(SC_HANDLE h) { return reinterpret_cast<Handle>(h); }

// The seam's HKeyLocalMachine is the 32-bit value; the real predefined key is sign-extended.
HKEY key(Handle h) { return h == HKeyLocalMachine ? HKEY_LOCAL_MACHINE : reinterpret_cast<HKEY>(h); }
Handle handleOf(HKEY k) { return reinterpret_cast<Handle>(k); }

// Registry calls return their status code instead of setting the last error, so the code itself is
// turned into an Error.
Error regError(LSTATUS status) { return win::errorFrom(static_cast<DWORD>(status)); }

}  // namespace

Result<Handle> WindowsScmApi::openSCManager(uint32_t access) {
    // Null machine and database names open the local machine's active services database; a failed
    // open yields handle 0 with the last error.
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
    if (!h) return {0, win::lastError()};
    return {handleOf(h), {}};
}

Result<Handle> WindowsScmApi::openService(Handle manager, std::string_view name, uint32_t access) {
    SC_HANDLE h = ::OpenServiceW(sc(manager), win::wide(name).c_str(), access);
    if (!h) return {0, win::lastError()};
    return {handleOf(h), {}};
}

Result<Handle> WindowsScmApi::createService(Handle manager, const ScmRegistration& reg) {
    // The trailing nulls pass no load-order group, tag, dependencies, account or password, so the
    // service runs as LocalSystem; the temporary wide strings live until the call returns.
    SC_HANDLE h = ::CreateServiceW(sc(manager), win::wide(reg.name).c_str(), win::wide(reg.displayName).c_str(),
                                   reg.access, reg.serviceType, reg.startType, reg.errorControl,
                                   win::wide(reg.binaryPathName).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h) return {0, win::lastError()};
    return {handleOf(h), {}};
}

Error WindowsScmApi::deleteService(Handle service) {
    if (!::DeleteService(sc(service))) return win::lastError();
    return {};
}

Error WindowsScmApi::startService(Handle service, const std::vector<std::string>& arguments) {
    // All wide copies are made first and argv is filled in a second loop, so no pointer is taken
    // while the vector may still reallocate and move its strings; no arguments pass a null array
    // with count 0.
    std::vector<std::wstring> wide;
    for (const std::string& a : arguments) wide.push_back(win::wide(a));
    std::vector<LPCWSTR> argv;
    for (const std::wstring& w : wide) argv.push_back(w.c_str());
    if (!::StartServiceW(sc(service), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()))
        return win::lastError();
    return {};
}

Result<uint32_t> WindowsScmApi::controlService(Handle service, uint32_t control) {
    // Only dwCurrentState of the status ControlService fills in is returned; failure gives state
    // 0.
    SERVICE_STATUS st{};
    if (!::ControlService(sc(service), control, &st)) return {0, win::lastError()};
    return {st.dwCurrentState, {}};
}

Result<uint32_t> WindowsScmApi::queryServiceStatus(Handle service) {
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(sc(service), &st)) return {0, win::lastError()};
    return {st.dwCurrentState, {}};
}

Error WindowsScmApi::closeServiceHandle(Handle handle) {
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
    // disposition tells a new key from an opened one; CreatedKey's flag is true for an existing
    // key.
    DWORD disposition = 0;
    LSTATUS s = ::RegCreateKeyExW(key(parent), win::wide(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                  nullptr, &k, &disposition);
    if (s != ERROR_SUCCESS) return {{}, regError(s)};
    return {{handleOf(k), disposition == REG_OPENED_EXISTING_KEY}, {}};
}

Error WindowsRegistry::regSetValueDword(Handle k, std::string_view name, uint32_t value) {
    DWORD v = value;
    // A REG_DWORD is stored as the four bytes of v.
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
    // RegDeleteKeyW removes only a key without subkeys.
    LSTATUS s = ::RegDeleteKeyW(key(parent), win::wide(subKey).c_str());
    if (s != ERROR_SUCCESS) return regError(s);
    return {};
}

Error WindowsRegistry::regCloseKey(Handle k) {
    // key() maps HKeyLocalMachine here too, so a close of that value reaches the predefined key.
    LSTATUS s = ::RegCloseKey(key(k));
    if (s != ERROR_SUCCESS) return regError(s);
    return {};
}

}  // namespace sv::service
