/*
 * Implements the lock with LockFileEx on a handle that stays open while the device is held; the
 * record sits at the start of the file and the locked byte far behind it. Waiting is left to the
 * caller: a file someone else holds gives nullptr at once, with error untouched.
 */
#include "device_lock.h"

#include <windows.h>

#include <cstdlib>

// NOTE: Windows locks are mandatory, so the lock covers one byte far past the record, which anyone may
// still read; the system lets it go when the holder ends.
namespace {

constexpr DWORD LOCK_OFFSET_HIGH = 1; // 4 GiB in: past any record

std::wstring wide(const std::string& utf8)
{
    // The first call only measures. The length is passed, so the count includes no closing null,
    // and an empty string gives 0 and an empty result.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

} // namespace

struct HeldLockFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

HeldLockFile* TryLockFile(const std::string& path, std::string* error)
{
    // The share flags let other processes open the file while it is held, to try the lock or read
    // the record; OPEN_ALWAYS keeps what the file contains.
    const HANDLE handle = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = "cannot open the lock file " + path + " (error " + std::to_string(::GetLastError()) + ")";
        return nullptr;
    }
    OVERLAPPED at{};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        // Saved before CloseHandle, which may change the last error.
        const DWORD code = ::GetLastError();
        ::CloseHandle(handle);
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING)
            *error = "cannot lock " + path + " (error " + std::to_string(code) + ")";
        return nullptr;
    }
    return new HeldLockFile{handle};
}

void WriteLockRecord(HeldLockFile& file, const std::string& record)
{
    ::SetFilePointer(file.handle, 0, nullptr, FILE_BEGIN);
    ::SetEndOfFile(file.handle);
    DWORD written = 0;
    ::WriteFile(file.handle, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
}

std::string ReadLockRecord(const std::string& path)
{
    const HANDLE handle =
        ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    char buffer[4096];
    // Stays 0 when the read fails, so the result is then an empty string.
    DWORD count = 0;
    ::ReadFile(handle, buffer, sizeof buffer, &count, nullptr);
    ::CloseHandle(handle);
    return std::string(buffer, count);
}

void ReleaseLockFile(HeldLockFile* file)
{
    if (!file)
        return;
    ::SetFilePointer(file->handle, 0, nullptr, FILE_BEGIN);
    ::SetEndOfFile(file->handle);
    ::CloseHandle(file->handle);
    delete file;
}

std::string LockHostName()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // Goes in as the buffer's size in characters, which for char equals sizeof.
    DWORD size = sizeof name;
    return ::GetComputerNameA(name, &size) ? name : "?";
}

std::string LockUserName()
{
    const char* user = std::getenv("USERNAME");
    return user != nullptr ? user : "?";
}

long LockProcessId()
{
    return static_cast<long>(::GetCurrentProcessId());
}
