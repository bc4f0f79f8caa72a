// System error messages.
#include "platform/win_text.h"

namespace sv::platform::win {

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the buffer itself, which is why the address of buf is passed as the
    // buffer; it must be given back through LocalFree.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // A code the system has no message for still yields a text, with the number in it.
    if (n == 0 || buf == nullptr) return "winapi error #" + std::to_string(code);
    std::wstring text(buf, n);
    ::LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return narrow(text);
}

Error errorFrom(DWORD code) {
    bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                   code == ERROR_SERVICE_DOES_NOT_EXIST;
    return Error(errorText(code), missing ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace sv::platform::win
