// The interactive-session test on Windows: the process token's groups hold the Interactive
// group (S-1-5-4) before any Service group (S-1-5-6) when started from a console session.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/session.h"
#include "platform/win_text.h"

namespace sv::platform {

namespace {

class WellKnownSid {
public:
    explicit WellKnownSid(DWORD rid) {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        if (!::AllocateAndInitializeSid(&nt, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid_)) sid_ = nullptr;
    }
    ~WellKnownSid() {
        if (sid_) ::FreeSid(sid_);
    }
    WellKnownSid(const WellKnownSid&) = delete;
    WellKnownSid& operator=(const WellKnownSid&) = delete;
    PSID get() const { return sid_; }

private:
    PSID sid_ = nullptr;
};

// The arguments the service manager starts the program with ("is auto-started", or
// "is manual-started" from `sorvanta.exe start`). Some service managers (Wine's) hand a service
// the same token groups as a console program, so these arguments decide first.
bool startedByServiceManager() {
    if (__argc != 3 || std::strcmp(__argv[1], "is") != 0) return false;
    return std::strcmp(__argv[2], "auto-started") == 0 || std::strcmp(__argv[2], "manual-started") == 0;
}

}  // namespace

Result<bool> isInteractiveSession() {
    Result<bool> r;
    if (startedByServiceManager()) return r;  // false
    WellKnownSid interactive(SECURITY_INTERACTIVE_RID);
    WellKnownSid service(SECURITY_SERVICE_RID);
    if (!interactive.get() || !service.get()) {
        r.error = win::lastError();
        return r;
    }

    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        r.error = win::lastError();
        return r;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : sizeof(TOKEN_GROUPS));
    if (!::GetTokenInformation(token, TokenGroups, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
        r.error = win::lastError();
        ::CloseHandle(token);
        return r;
    }
    ::CloseHandle(token);

    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        PSID sid = groups->Groups[i].Sid;
        if (::EqualSid(sid, interactive.get())) {
            r.value = true;
            return r;
        }
        if (::EqualSid(sid, service.get())) return r;  // false
    }
    return r;  // neither: not interactive
}

}  // namespace sv::platform
