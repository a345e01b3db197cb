/*
 * Counts this process's open handles and threads through the Windows API; either function returns
 * -1 when its query fails.
 */
#include "fake_device.h"

#include <windows.h>

#include <tlhelp32.h>

namespace testdevice {

int openDescriptorCount()
{
    DWORD count = 0;
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &count))
        return -1;
    return static_cast<int>(count);
}

int threadCount()
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    // The snapshot covers the threads of every process, hence the owner check; dwSize must be set
    // before the first call.
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self)
            ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

} // namespace testdevice
