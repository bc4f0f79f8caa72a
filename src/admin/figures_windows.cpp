// The process figures on Windows: the process heap's committed and used bytes
// and its thread count from a process snapshot.
#include <windows.h>
#include <malloc.h>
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

}  // namespace sv
