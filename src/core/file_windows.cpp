// Crash-safe replacement of data files and owner-only access, over the Win32 file API: the new
// bytes go to a temporary file beside the target, are flushed with FlushFileBuffers, and the
// temporary file replaces the target with MoveFileEx (write-through), so a crash or a full disk
// leaves either the old file or the new one.
#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/file.h"
#include "core/wide_text.h"

namespace sv {
namespace {

std::string messageOf(DWORD code) {
    char* text = nullptr;
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
                               nullptr);
    std::string s = n ? std::string(text, n) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s;
}

Error fail(const char* op, const std::string& path, DWORD code) {
    ErrorKind kind = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ? ErrorKind::NotFound : ErrorKind::Generic;
    return Error(std::string(op) + " " + path + ": " + messageOf(code), kind);
}

// `<path>.tmp-` and six letters or digits, the shape mkstemp gives on Linux, so that a file left by
// a crash is recognised and removed at the next start. Lower case only: names here ignore case.
std::string tempNameFor(const std::string& path) {
    static std::atomic<uint64_t> counter{0};
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    uint64_t v = (uint64_t{::GetCurrentProcessId()} << 32) ^ static_cast<uint64_t>(now.QuadPart) ^
                 (counter++ * 0x9E3779B97F4A7C15ull);
    v ^= v >> 31;
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 29;
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = path + ".tmp-";
    for (int i = 0; i < 6; ++i, v /= 36) name += kDigits[v % 36];
    return name;
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
    return writeFileAtomic(path, [&](const FileWriter& write) { return write(bytes); }, mode);
}

Error writeFileAtomic(const std::string& path, const std::function<Error(const FileWriter& write)>& produce,
                      unsigned) {
    std::wstring wtmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // CREATE_NEW: never reuse a name another writer holds; a clash only means another draw.
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        wtmp = wide(tempNameFor(path));
        h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return fail("open", path, ::GetLastError());
    auto abandon = [&](const char* op) {
        DWORD code = ::GetLastError();
        ::CloseHandle(h);
        ::DeleteFileW(wtmp.c_str());
        return fail(op, path, code);
    };
    Error writeError = produce([&](std::string_view rest) -> Error {
        while (!rest.empty()) {
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 30));
            DWORD written = 0;
            if (!::WriteFile(h, rest.data(), chunk, &written, nullptr)) return fail("write", path, ::GetLastError());
            rest.remove_prefix(written);
        }
        return {};
    });
    if (writeError) {
        ::CloseHandle(h);
        ::DeleteFileW(wtmp.c_str());
        return writeError;
    }
    if (!::FlushFileBuffers(h)) return abandon("sync");
    if (!::CloseHandle(h)) {
        DWORD code = ::GetLastError();
        ::DeleteFileW(wtmp.c_str());
        return fail("close", path, code);
    }
    if (!::MoveFileExW(wtmp.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD code = ::GetLastError();
        ::DeleteFileW(wtmp.c_str());
        return fail("rename", path, code);
    }
    return {};
}

Error replaceFile(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("rename", to, ::GetLastError());
    return {};
}

bool modifiedTime(const std::string& path, std::chrono::system_clock::time_point& out) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
    // FILETIME counts 100 ns steps since 1601-01-01.
    uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;
    auto sinceEpoch = std::chrono::nanoseconds((static_cast<int64_t>(ticks) - static_cast<int64_t>(kUnixEpochTicks)) * 100);
    out = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
    return true;
}

Error restrictToOwner(const std::string& path) {
    // The owner is the account the server runs as (LocalSystem for the service).
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail("chmod", path, ::GetLastError());
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        DWORD code = ::GetLastError();
        ::CloseHandle(token);
        return fail("chmod", path, code);
    }
    ::CloseHandle(token);
    PSID owner = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;

    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(owner);
    PACL acl = nullptr;
    DWORD rc = ::SetEntriesInAclW(1, &access, nullptr, &acl);
    if (rc != ERROR_SUCCESS) return fail("chmod", path, rc);
    std::wstring w = wide(path);
    // PROTECTED: the folder's inherited entries (Users may read ProgramData) no longer apply.
    rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl, nullptr);
    ::LocalFree(acl);
    if (rc != ERROR_SUCCESS) return fail("chmod", path, rc);
    return {};
}

}  // namespace sv
