// What the installer set up, read back through the Windows calls that Explorer, the service
// manager and the shell use, and its pages driven as a person would click them (for
// tests/windows/wine_installer_test.sh, under Wine). Under any other file name (copied over
// netsh.exe or sc.exe) it records its command line instead, one line per run, into %SV_RECORD%.
//
//   installer_probe version <file>      the version resource: key=value lines, and icons=<count>
//   installer_probe service <name>      start type, delayed start, description, failure actions
//   installer_probe shortcut <file.lnk> target=<path>
//   installer_probe wait <seconds> <text>   until a visible control of a setup window shows text
//   installer_probe dump                the setup windows' visible controls, one per line
//   installer_probe click <text>        clicks the enabled button with that text
//   installer_probe uncheck <text>      clears the check box with that text
//   installer_probe clipboard           the clipboard's text
#include <windows.h>
#include <shlobj.h>
#include <shellapi.h>
#include <winsvc.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Converts UTF-16 to UTF-8 in two passes: the first call, with no buffer, returns the byte count,
// and the second fills a string of that size. An empty input returns at once, since a zero-length
// conversion reports failure.
std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// With length -1 the count includes the terminating null, so the string is sized n - 1. A failed
// conversion (n = 0) or an empty argument (n = 1) gives an empty string.
std::wstring wide(const char* s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(size_t(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    return w;
}

void line(const std::string& key, const std::wstring& value) {
    std::printf("%s=%s\n", key.c_str(), utf8(value).c_str());
}

int version(const wchar_t* file) {
    DWORD ignored = 0;
    // A size of 0 means the file has no version resource or cannot be read; GetLastError tells
    // which.
    DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0) {
        std::printf("no version resource (error %lu)\n", GetLastError());
        return 1;
    }
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(file, 0, size, data.data())) return 1;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root path "\\" yields the fixed block. Each 32-bit half holds two 16-bit fields, high
    // word first, so dwFileVersionMS 0x00020003 with dwFileVersionLS 0x00040005 prints
    // fixed=2.3.4.5.
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
        std::printf("fixed=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                    HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    }
    // The translation table is an array of language/code-page pairs. Only the first pair is read,
    // and a table shorter than one pair counts as missing.
    struct Translation { WORD language, codePage; }* tr = nullptr;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &length) ||
        length < sizeof(Translation)) {
        std::printf("no translation table\n");
        return 1;
    }
    for (const wchar_t* key : {L"ProductName", L"CompanyName", L"FileDescription", L"FileVersion", L"ProductVersion"}) {
        wchar_t path[128];
        // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\ProductName.
        swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", tr->language, tr->codePage, key);
        wchar_t* value = nullptr;
        // A key absent from the block prints nothing rather than an empty value.
        if (VerQueryValueW(data.data(), path, reinterpret_cast<void**>(&value), &length) && value)
            line(utf8(key), value);
    }
    // With index -1 and no output arrays, ExtractIconExW returns the number of icons in the file
    // instead of extracting any.
    std::printf("icons=%u\n", ExtractIconExW(file, -1, nullptr, nullptr, 0));
    return 0;
}

int service(const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = manager ? OpenServiceW(manager, name, SERVICE_QUERY_CONFIG) : nullptr;
    if (!svc) {
        std::printf("cannot open the service (error %lu)\n", GetLastError());
        return 1;
    }
    // One 8 KB buffer serves every query in turn, and the string pointers in each result point
    // into it, so each result is printed before the next query overwrites it. A result larger than
    // the buffer makes that query fail, and its lines are left out.
    std::vector<char> buffer(8192);
    DWORD needed = 0;
    if (QueryServiceConfigW(svc, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()), DWORD(buffer.size()), &needed)) {
        auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        // dwStartType is the numeric constant: 2 for automatic, 3 for on demand, 4 for disabled.
        std::printf("start=%lu\n", c->dwStartType);
        line("display", c->lpDisplayName ? c->lpDisplayName : L"");
        line("command", c->lpBinaryPathName ? c->lpBinaryPathName : L"");
    }
    if (QueryServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(buffer.data()),
                             DWORD(buffer.size()), &needed)) {
        std::printf("delayed=%d\n", int(reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buffer.data())->fDelayedAutostart));
    }
    if (QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(buffer.data()),
                             DWORD(buffer.size()), &needed)) {
        auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
        line("description", d->lpDescription ? d->lpDescription : L"");
    }
    if (QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(buffer.data()),
                             DWORD(buffer.size()), &needed)) {
        auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
        // failure_reset is in seconds. Each action prints as type/delay in milliseconds, separated
        // by spaces, so "1/60000 1/60000 0/0" is two restarts a minute apart, then no action.
        std::printf("failure_reset=%lu\nfailure_actions=", f->dwResetPeriod);
        for (DWORD i = 0; i < f->cActions; ++i)
            std::printf("%s%d/%lu", i ? " " : "", int(f->lpsaActions[i].Type), f->lpsaActions[i].Delay);
        std::printf("\n");
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(manager);
    return 0;
}

int shortcut(const wchar_t* file) {
    // The shell link object is a COM object, so COM is started on this thread first and shut down
    // only after both interfaces are released.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* link = nullptr;
    IPersistFile* persist = nullptr;
    wchar_t target[MAX_PATH] = L"";
    // Each step runs only if the one before succeeded: create the link object, get its
    // IPersistFile, load the .lnk, then read the target path. The releases below cover whatever
    // was obtained before a failure.
    bool ok = SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&link))) &&
              SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
              SUCCEEDED(persist->Load(file, STGM_READ)) && SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0));
    if (persist) persist->Release();
    if (link) link->Release();
    CoUninitialize();
    if (!ok) {
        std::printf("cannot read the shortcut\n");
        return 1;
    }
    line("target", target);
    return 0;
}

// The installer's windows: top-level dialogs whose title names the product.
struct Control {
    HWND window;
    // className is "window" for a top-level entry, which sets it apart from its controls; text is
    // the title or the control's caption.
    std::wstring className, text;
    LONG_PTR style;
};

std::wstring textOf(HWND w) {
    wchar_t buffer[2048] = L"";
    DWORD_PTR ignored = 0;
    // SMTO_ABORTIFHUNG with a 2 s timeout keeps a hung setup window from hanging the probe, and
    // the text then stays empty. Text beyond 2047 characters is cut off.
    SendMessageTimeoutW(w, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 2000, &ignored);
    return buffer;
}

BOOL CALLBACK collectChild(HWND w, LPARAM out) {
    // Hidden controls are skipped, so controls of pages not on screen never match.
    if (!IsWindowVisible(w)) return TRUE;
    wchar_t cls[64] = L"";
    GetClassNameW(w, cls, 64);
    reinterpret_cast<std::vector<Control>*>(out)->push_back({w, cls, textOf(w), GetWindowLongPtrW(w, GWL_STYLE)});
    return TRUE;
}

BOOL CALLBACK collectTop(HWND w, LPARAM out) {
    if (!IsWindowVisible(w)) return TRUE;
    std::wstring title = textOf(w);
    // Only visible top-level windows whose title holds the fixed product string count. The window
    // is pushed before its controls, so each window's controls follow it in the list.
    if (title.find(L"Sorvanta") == std::wstring::npos) return TRUE;
    reinterpret_cast<std::vector<Control>*>(out)->push_back({w, L"window", title, GetWindowLongPtrW(w, GWL_STYLE)});
    // EnumChildWindows also visits children of children, so controls inside nested panes are
    // collected too.
    EnumChildWindows(w, collectChild, out);
    return TRUE;
}

std::vector<Control> controls() {
    std::vector<Control> all;
    EnumWindows(collectTop, reinterpret_cast<LPARAM>(&all));
    return all;
}

// Button text without its keyboard accelerator mark.
std::wstring plain(std::wstring text) {
    std::wstring out;
    // Every '&' is dropped, so "&Next >" compares equal to "Next >"; a doubled "&&" is dropped as
    // well.
    for (wchar_t c : text)
        if (c != L'&') out += c;
    return out;
}

void dump() {
    for (const Control& c : controls()) {
        bool edit = c.className == L"Edit";
        // Prints one line per entry as class|state|text, for example
        // "Button|enabled,checked|Launch when done". BM_GETCHECK goes to every control, but its
        // answer counts only for the Button class, and ",readonly" is added only for Edit.
        std::printf("%s|%s%s%s|%s\n", utf8(c.className).c_str(), IsWindowEnabled(c.window) ? "enabled" : "disabled",
                    edit && (c.style & ES_READONLY) ? ",readonly" : "",
                    SendMessageW(c.window, BM_GETCHECK, 0, 0) == BST_CHECKED && c.className == L"Button" ? ",checked" : "",
                    utf8(c.text).c_str());
    }
}

int wait(int seconds, const std::wstring& text) {
    // Polls four times a second, so wait 30 makes 120 polls, about 30 s plus the time each
    // enumeration takes. Zero or negative seconds fails at once with a dump.
    for (int i = 0; i < seconds * 4; ++i) {
        for (const Control& c : controls())
            if (c.className != L"window" && c.text.find(text) != std::wstring::npos) return 0;
        Sleep(250);
    }
    std::printf("no control shows \"%s\"; the setup windows hold:\n", utf8(text).c_str());
    dump();
    return 1;
}

int button(const std::wstring& text, bool click) {
    for (const Control& c : controls()) {
        // Takes the first enabled Button in window order whose text, with its accelerator marks
        // removed, equals the argument exactly. Check boxes have the Button class too, so uncheck
        // finds them the same way.
        if (c.className != L"Button" || plain(c.text) != text || !IsWindowEnabled(c.window)) continue;
        if (click)
            PostMessageW(c.window, BM_CLICK, 0, 0);
        else
            SendMessageW(c.window, BM_SETCHECK, BST_UNCHECKED, 0);
        return 0;
    }
    std::printf("no enabled button \"%s\"; the setup windows hold:\n", utf8(text).c_str());
    dump();
    return 1;
}

int clipboard() {
    if (!OpenClipboard(nullptr)) return 1;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    const wchar_t* text = data ? static_cast<const wchar_t*>(GlobalLock(data)) : nullptr;
    // If the clipboard holds no Unicode text, this prints an empty line and the function returns
    // 1.
    std::printf("%s\n", text ? utf8(text).c_str() : "");
    if (text) GlobalUnlock(data);
    CloseClipboard();
    return text ? 0 : 1;
}

// As netsh.exe or sc.exe: the command line, appended to the file that SV_RECORD names.
int record() {
    wchar_t path[MAX_PATH];
    if (!GetEnvironmentVariableW(L"SV_RECORD", path, MAX_PATH)) return 1;
    // FILE_APPEND_DATA puts each write at the end of the file, and OPEN_ALWAYS creates the file on
    // the first run. The share flags let another run or a reader hold the file open at the same
    // time.
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    // The whole command line is recorded, program path included, as one UTF-8 line.
    std::string text = utf8(GetCommandLineW()) + "\n";
    DWORD written = 0;
    WriteFile(f, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring name = self;
    // Keeps the part after the last slash or backslash. With neither, npos + 1 wraps to 0 and the
    // whole name is kept.
    name = name.substr(name.find_last_of(L"\\/") + 1);
    // The comparison ignores case; any other file name switches the program to recording its
    // command line.
    if (_wcsicmp(name.c_str(), L"installer_probe.exe") != 0) return record();

    std::string command = argc > 1 ? argv[1] : "";
    // Each command needs its exact argument count. Anything else falls through to the usage line
    // and exit code 2.
    if (command == "version" && argc == 3) return version(wide(argv[2]).c_str());
    if (command == "service" && argc == 3) return service(wide(argv[2]).c_str());
    if (command == "shortcut" && argc == 3) return shortcut(wide(argv[2]).c_str());
    // atoi gives 0 for a non-numeric count, which makes the wait fail at once.
    if (command == "wait" && argc == 4) return wait(std::atoi(argv[2]), wide(argv[3]));
    if (command == "dump") return dump(), 0;
    if (command == "click" && argc == 3) return button(wide(argv[2]), true);
    if (command == "uncheck" && argc == 3) return button(wide(argv[2]), false);
    if (command == "clipboard") return clipboard();
    std::fprintf(stderr, "usage: installer_probe version|service|shortcut|wait|dump|click|uncheck|clipboard ...\n");
    return 2;
}
