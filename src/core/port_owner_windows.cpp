// Port owners on Windows: the IP helper's socket tables with owner PIDs, then the process image names.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <string>

#include "core/port_owner.h"
#include "core/wide_text.h"

namespace sv {
namespace {

// One table of the IP helper in a buffer of the size it asks for; empty when it fails.
template <class Fetch>
std::string fetchTable(Fetch fetch) {
    DWORD size = 0;
    std::string buf;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD rc = fetch(buf.empty() ? nullptr : buf.data(), &size);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) break;
        buf.resize(size);  // the table can grow between the calls: ask again
    }
    return {};
}

// The PIDs in the rows of a table whose local port is `port` (in network byte order there).
template <class Table>
void collectOwners(const std::string& buf, uint16_t port, std::vector<uint32_t>& pids) {
    if (buf.size() < sizeof(DWORD)) return;
    const auto* table = reinterpret_cast<const Table*>(buf.data());
    const size_t fits = (buf.size() - offsetof(Table, table)) / sizeof(table->table[0]);
    const size_t rows = std::min<size_t>(table->dwNumEntries, fits);
    for (size_t i = 0; i < rows; ++i) {
        const auto& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        uint32_t pid = row.dwOwningPid;
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
}

std::string baseName(const std::wstring& path) {
    std::string name = narrow(path);
    return name.substr(name.find_last_of("\\/") + 1);
}

// The image name of each PID: from one process snapshot, or else from the process itself.
std::string processName(uint32_t pid, HANDLE snapshot) {
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == pid) return baseName(entry.szExeFile);
        }
    }
    std::string name;
    if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
        wchar_t path[MAX_PATH];
        DWORD size = MAX_PATH;
        if (::QueryFullProcessImageNameW(process, 0, path, &size)) name = baseName(std::wstring(path, size));
        ::CloseHandle(process);
    }
    return name;
}

}  // namespace

ErrorKind bindErrorKind(int systemError) {
    if (systemError == WSAEADDRINUSE) return ErrorKind::AddressInUse;
    // A port that another account's program holds, or one held with SO_EXCLUSIVEADDRUSE, is refused
    // with WSAEACCES, as is a port in a range the system keeps for itself.
    if (systemError == WSAEACCES) return ErrorKind::AccessDenied;
    return ErrorKind::Network;
}

uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

std::vector<PortOwner> findPortOwners(PortTransport transport, uint16_t port) {
    std::vector<uint32_t> pids;
    if (transport == PortTransport::Udp) {
        for (ULONG family : {AF_INET, AF_INET6}) {
            std::string buf = fetchTable([family](void* table, DWORD* size) {
                return ::GetExtendedUdpTable(table, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
            });
            if (family == AF_INET) collectOwners<MIB_UDPTABLE_OWNER_PID>(buf, port, pids);
            else collectOwners<MIB_UDP6TABLE_OWNER_PID>(buf, port, pids);
        }
    } else {
        for (ULONG family : {AF_INET, AF_INET6}) {
            std::string buf = fetchTable([family](void* table, DWORD* size) {
                return ::GetExtendedTcpTable(table, size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
            });
            if (family == AF_INET) collectOwners<MIB_TCPTABLE_OWNER_PID>(buf, port, pids);
            else collectOwners<MIB_TCP6TABLE_OWNER_PID>(buf, port, pids);
        }
    }
    std::vector<PortOwner> owners;
    if (pids.empty()) return owners;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    for (uint32_t pid : pids) owners.push_back(PortOwner{pid, processName(pid, snapshot)});
    if (snapshot != INVALID_HANDLE_VALUE) ::CloseHandle(snapshot);
    return owners;
}

}  // namespace sv
