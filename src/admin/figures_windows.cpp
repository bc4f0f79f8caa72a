// The process figures on Windows: the process heap's committed and used bytes, its thread
// count from a process snapshot, and its times, memory and handles.
#include <windows.h>
#include <malloc.h>
#include <psapi.h>
#include <tlhelp32.h>

#include "admin/figures.h"

namespace sv {

// Walked block by block (HeapSummary would be one call, but Wine does not implement it and a
// page must not take the process down). The heap stays locked for the walk, a few milliseconds.
HeapFigures readHeapFigures() {
    HeapFigures f;
    HANDLE heap = ::GetProcessHeap();
    if (!::HeapLock(heap)) return f;
    PROCESS_HEAP_ENTRY entry{};
    int64_t committed = 0, allocated = 0;
    while (::HeapWalk(heap, &entry)) {
        if (entry.wFlags & PROCESS_HEAP_REGION) committed += static_cast<int64_t>(entry.Region.dwCommittedSize);
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) allocated += static_cast<int64_t>(entry.cbData);
    }
    ::HeapUnlock(heap);
    // Large blocks live outside the regions; they count as committed too.
    if (committed < allocated) committed = allocated;
    f.sys = committed;
    f.alloc = allocated;
    f.idle = committed - allocated;
    return f;
}

int64_t numTasks() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = ::GetCurrentProcessId();
    int64_t n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snap, &entry); more; more = ::Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == self) ++n;
    ::CloseHandle(snap);
    return n;
}

ProcessFigures readProcessFigures() {
    ProcessFigures f;
    HANDLE self = ::GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(self, &created, &exited, &kernel, &user)) return f;
    // FILETIME: 100 ns steps since 1601-01-01.
    auto count = [](FILETIME t) { return static_cast<double>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime); };
    f.cpuSeconds = (count(kernel) + count(user)) / 1e7;
    f.startTime = count(created) / 1e7 - 11644473600.0;
    PROCESS_MEMORY_COUNTERS_EX mem{};
    if (::GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
        f.residentBytes = static_cast<double>(mem.WorkingSetSize);
        f.virtualBytes = static_cast<double>(mem.PrivateUsage);
    }
    DWORD handles = 0;
    if (::GetProcessHandleCount(self, &handles)) f.openFds = handles;
    f.maxFds = 1 << 24;  // the per-process handle limit
    f.ok = true;
    return f;
}

}  // namespace sv
