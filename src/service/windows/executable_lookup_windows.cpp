// The program file on Windows.
#include "service/windows/executable_lookup_windows.h"

#include <windows.h>

#include "platform/win_text.h"

namespace sv::service {

namespace win = platform::win;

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

std::string WindowsExecutableLookup::startName() { return programNameOf(::GetCommandLineW()); }

Result<std::string> WindowsExecutableLookup::absolute(std::string_view path) {
    std::wstring w = win::wide(path);
    // Two calls: the first, with no buffer, returns the size including the NUL, the second the
    // length written without it, to which the string is trimmed.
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
        // The error keeps its kind and gains the path; only the error counts on failure,
        // Kind::File is just filled in beside it.
        return {Kind::File, Error("stat " + path + ": " + e.message(), e.kind())};
    }
    return {(attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::File, {}};
}

}  // namespace sv::service
