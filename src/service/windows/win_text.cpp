// Text conversions and system error messages.
#include "service/windows/win_text.h"

namespace sv::service::win {

// Converts in two passes. The first call, with no buffer, returns the number of UTF-16 units
// needed. The second fills a string of exactly that size. The input length is passed explicitly,
// so no terminating null ends up in the result.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Uses the same two-pass sizing as wide, in the other direction. An empty view returns before
// either call is made.
std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // buf, which is why &buf is cast and the buffer is later released with LocalFree.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // When the system has no message for the code, the number itself is reported instead.
    if (n == 0 || buf == nullptr) return "winapi error #" + std::to_string(code);
    std::wstring text(buf, n);
    ::LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return narrow(text);
}

// Missing files, missing paths and missing services become ErrorKind::NotFound, so callers can
// tell "absent" apart from other failures by kind rather than by message text.
Error errorFrom(DWORD code) {
    bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                   code == ERROR_SERVICE_DOES_NOT_EXIST;
    return Error(errorText(code), missing ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace sv::service::win
