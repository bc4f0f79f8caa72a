// The service commands and the service run on Windows: the installation and control steps
// against the service control manager, and the service control dispatcher that feeds the
// manager's requests to the handler's Execute and reports every status it posts.
#include "service/system_service.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/win_text.h"
#include "service/manage.h"
#include "service/scm_manager.h"
#include "service/windows/executable_lookup_windows.h"
#include "service/windows/scm_api_windows.h"

namespace sv::service {

namespace win = platform::win;

namespace {

struct SystemHost {
    WindowsScmApi scm;
    WindowsRegistry registry;
    ScmServiceManager manager{scm, registry};
    WindowsExecutableLookup files;
    ServiceHost host{manager, Waiter::real(), files};
};

using platform::ChangeRequest;
using platform::ServiceStatus;

// Reports each posted status to the service control manager and remembers it for the next
// change request.
class ManagerStatusSink final : public platform::Sink<ServiceStatus> {
public:
    explicit ManagerStatusSink(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

    void send(const ServiceStatus& s) override {
        std::lock_guard lock(mu_);
        last_ = s;
        report(s.State, s.Accepts, s.CheckPoint, s.WaitHint, 0, 0);
    }
    ServiceStatus last() const {
        std::lock_guard lock(mu_);
        return last_;
    }
    void reportStopped(const platform::ExecuteResult& result) {
        std::lock_guard lock(mu_);
        DWORD win32 = result.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : result.exitCode;
        DWORD specific = result.serviceSpecific ? result.exitCode : 0;
        report(platform::svc::Stopped, 0, 0, 0, win32, specific);
    }

private:
    void report(DWORD state, DWORD accepts, DWORD checkPoint, DWORD waitHint, DWORD win32, DWORD specific) {
        SERVICE_STATUS st{};
        st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        st.dwCurrentState = state;
        st.dwControlsAccepted = accepts;
        st.dwCheckPoint = checkPoint;
        st.dwWaitHint = waitHint;
        st.dwWin32ExitCode = win32;
        st.dwServiceSpecificExitCode = specific;
        ::SetServiceStatus(handle_, &st);
    }

    SERVICE_STATUS_HANDLE handle_;
    mutable std::mutex mu_;
    ServiceStatus last_{platform::svc::StartPending, 0, 0, 0};
};

// One service run per process: what ServiceMain and the control handler share.
// The control handler runs on the dispatcher's thread, ServiceMain on one of its own: `mu`
// keeps the handler from reaching the channel while ServiceMain takes it away.
struct Run {
    std::wstring name;
    platform::ServiceHandler* handler = nullptr;
    std::mutex mu;
    platform::Channel<ChangeRequest>* requests = nullptr;
    ManagerStatusSink* statuses = nullptr;
};
Run gRun;

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
    // Every control goes to Execute, which decides; the manager is told it was received.
    std::lock_guard lock(gRun.mu);
    if (gRun.requests && gRun.statuses) gRun.requests->send(ChangeRequest{control, gRun.statuses->last()});
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
    SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(gRun.name.c_str(), onControl, nullptr);
    if (!handle) return;

    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(win::narrow(argv[i]));

    platform::Channel<ChangeRequest> requests;
    ManagerStatusSink statuses(handle);
    {
        std::lock_guard lock(gRun.mu);
        gRun.requests = &requests;
        gRun.statuses = &statuses;
    }
    platform::ExecuteResult result = gRun.handler->Execute(args, requests, statuses);
    {
        // Controls that arrive from here on find no receiver.
        std::lock_guard lock(gRun.mu);
        gRun.requests = nullptr;
        gRun.statuses = nullptr;
    }
    requests.close();
    statuses.reportStopped(result);
}

}  // namespace

Error runAsService(std::string_view name, platform::ServiceHandler& handler) {
    gRun.name = win::wide(name);
    gRun.handler = &handler;
    SERVICE_TABLE_ENTRYW table[] = {{gRun.name.data(), serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) return win::lastError();
    return {};
}

Error installService(std::string_view name, std::string_view displayName) {
    SystemHost sys;
    return installService(sys.host, name, displayName);
}

Error removeService(std::string_view name) {
    SystemHost sys;
    return removeService(sys.host, name);
}

Error startService(std::string_view name) {
    SystemHost sys;
    return startService(sys.host, name);
}

Error controlService(std::string_view name, uint32_t control, uint32_t awaitedState) {
    SystemHost sys;
    return controlService(sys.host, name, control, awaitedState);
}

}  // namespace sv::service
