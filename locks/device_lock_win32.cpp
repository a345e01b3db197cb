/*
 * Implements lock folders and lock files with Win32 calls, keeping just the folder's path, from
 * which full UTF-16 paths are built for later calls. A lock is one locked byte on an open handle:
 * TryLockFile creates the file if need be and hands the handle on in a HeldLockFile, through which
 * the record is written until release empties it and closes the handle. A reader finds out whether
 * a file is held by trying for the same byte, and reads the record when it is refused.
 * OpenLockFolder has to come first, since it makes and checks the folder.
 */
#include "device_lock.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

// NOTE: Windows locks are mandatory, so the lock covers one byte far past the record, which anyone may
// still read; the system lets it go when the holder ends. Lock folders on Windows are ones the user
// names (file:DIR), in places Windows keeps per user; a file that is a link (a reparse point) is still
// refused.
namespace {

constexpr DWORD LOCK_OFFSET_HIGH = 1; // 4 GiB in: past any record

// The first call measures, the second fills. With an explicit byte count no terminator is counted,
// so a two-byte "é" gives a size of 1. Empty text measures 0 and gives an empty string.
std::wstring wide(const std::string& utf8)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

// Looks at the link itself, not at its target. A path without readable attributes, such as a
// missing file, counts as no link, so a lock file can still be created there.
bool isLink(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

} // namespace

struct LockFolder {
    std::string path;
};

void LockFolderCloser::operator()(LockFolder* folder) const
{
    delete folder;
}

const std::string& LockFolderPath(const LockFolder& folder)
{
    return folder.path;
}

LockFolderPtr OpenLockFolder(const std::string& path, std::string* error)
{
    if (path.empty()) {
        *error = "a lock folder needs a name (file:DIR)";
        return nullptr;
    }
    std::error_code made;
    // A failure is not reported from here: the attributes read below decide. A folder that already
    // exists is no error.
    std::filesystem::create_directories(std::filesystem::path(wide(path)), made);
    const std::wstring name = wide(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = "cannot make the lock folder " + path + " (error " + std::to_string(::GetLastError()) + ")";
        return nullptr;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *error = path + " is not a folder: remove it, or name another folder (file:DIR)";
        return nullptr;
    }
    // A link to a folder carries the directory attribute too, so it passes the test above and has
    // to be caught here.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *error = path + " is a link, which another user may have placed there: remove it, or name another folder "
                        "(file:DIR)";
        return nullptr;
    }
    auto folder = LockFolderPtr(new LockFolder);
    folder->path = path;
    return folder;
}

struct HeldLockFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

HANDLE openLockFile(LockFolder& folder, const std::string& name, DWORD access, DWORD disposition, std::string* error)
{
    const std::string path = folder.path + "/" + name;
    const std::wstring widePath = wide(path);
    if (isLink(widePath)) {
        *error = "the lock file " + path + " is a link, which velmora never makes: remove it";
        return INVALID_HANDLE_VALUE;
    }
    // The sharing flags let others open the file while it is held, and let an entry be renamed or
    // removed while its waiter has it open. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself
    // instead of following it.
    const HANDLE handle =
        ::CreateFileW(widePath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // OPEN_EXISTING is the reader's case: a missing file means nobody holds it, so *error stays as
    // it was.
    if (handle == INVALID_HANDLE_VALUE && disposition != OPEN_EXISTING)
        *error = "cannot open the lock file " + path + " (error " + std::to_string(::GetLastError()) + ")";
    return handle;
}

bool lockByte(HANDLE handle)
{
    OVERLAPPED at{};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

} // namespace

HeldLockFile* TryLockFile(LockFolder& folder, const std::string& name, std::string* error)
{
    const HANDLE handle = openLockFile(folder, name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, error);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    if (!lockByte(handle)) {
        // Fetched before CloseHandle, which may overwrite it. The two codes tested below mean
        // someone else has the byte, so *error stays untouched and the caller can try again.
        const DWORD code = ::GetLastError();
        ::CloseHandle(handle);
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING)
            *error = "cannot lock " + folder.path + "/" + name + " (error " + std::to_string(code) + ")";
        return nullptr;
    }
    return new HeldLockFile{handle};
}

// Cuts the file first, so a shorter record leaves no tail of a longer one. A reader that looks
// between the cut and the write sees an empty record.
bool WriteLockRecord(HeldLockFile& file, const std::string& record)
{
    ::SetFilePointer(file.handle, 0, nullptr, FILE_BEGIN);
    ::SetEndOfFile(file.handle);
    DWORD written = 0;
    return ::WriteFile(file.handle, record.data(), static_cast<DWORD>(record.size()), &written, nullptr) &&
           written == record.size();
}

// Null is accepted. Closing the handle gives up the lock, so the record must be emptied before
// that: afterwards the cut could wipe the next holder's record.
void ReleaseLockFile(HeldLockFile* file)
{
    if (!file)
        return;
    ::SetFilePointer(file->handle, 0, nullptr, FILE_BEGIN);
    ::SetEndOfFile(file->handle);
    ::CloseHandle(file->handle);
    delete file;
}

std::optional<std::string> ReadLockHolder(LockFolder& folder, const std::string& name)
{
    std::string ignored;
    const HANDLE handle = openLockFile(folder, name, GENERIC_READ, OPEN_EXISTING, &ignored);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    // The lock byte can be had: nobody holds the file.
    if (lockByte(handle)) {
        ::CloseHandle(handle);
        return std::nullopt;
    }
    char buffer[4096];
    // Stays 0 when the read fails, so a held file without a readable record gives an empty string,
    // not nullopt. Longer records are cut at 4096 bytes.
    DWORD count = 0;
    ::ReadFile(handle, buffer, sizeof buffer, &count, nullptr);
    ::CloseHandle(handle);
    return std::string(buffer, count);
}

std::vector<std::string> ListFolder(LockFolder& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(wide(folder.path)), error)) {
        const std::u8string utf8 = entry.path().filename().u8string();
        names.emplace_back(reinterpret_cast<const char*>(utf8.data()), utf8.size());
    }
    return names;
}

bool RenameFolderEntry(LockFolder& folder, const std::string& from, const std::string& to)
{
    // Without a replace flag this fails when the target exists, where renameat on POSIX would
    // replace it.
    return ::MoveFileExW(wide(folder.path + "/" + from).c_str(), wide(folder.path + "/" + to).c_str(), 0) != 0;
}

void RemoveFolderEntry(LockFolder& folder, const std::string& name)
{
    ::DeleteFileW(wide(folder.path + "/" + name).c_str());
}

std::string LockHostName()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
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
