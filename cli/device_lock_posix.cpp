/*
 * Implements the lock with flock on an open descriptor: the lock lasts as long as that descriptor,
 * and the JSON record is the file's content. The lock file itself stays in the folder after
 * release, emptied.
 */
#include "device_lock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

struct HeldLockFile {
    int descriptor = -1;
};

HeldLockFile* TryLockFile(const std::string& path, std::string* error)
{
    // No O_TRUNC: the file may carry the record of a current holder, which opening must not wipe.
    // O_CLOEXEC keeps the descriptor out of programs started with exec, which would otherwise hold
    // the lock on.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // flock, as the pytest plugin takes it: the kernel lets it go when the holder ends.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        if (errno != EWOULDBLOCK)
            *error = "cannot lock " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return new HeldLockFile{descriptor};
}

void WriteLockRecord(HeldLockFile& file, const std::string& record)
{
    // Emptied first, so a shorter record leaves no tail of a longer one before it.
    if (::ftruncate(file.descriptor, 0) == 0)
        (void)!::pwrite(file.descriptor, record.data(), record.size(), 0);
}

std::string ReadLockRecord(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    char buffer[4096];
    const ssize_t count = ::pread(descriptor, buffer, sizeof buffer, 0);
    ::close(descriptor);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

void ReleaseLockFile(HeldLockFile* file)
{
    if (!file)
        return;
    // The record goes before the lock, so nobody reads a free device as held.
    (void)!::ftruncate(file->descriptor, 0);
    ::close(file->descriptor);
    delete file;
}

std::string LockHostName()
{
    // The last byte is kept out of the call and stays zero, so a cut name is still terminated.
    char name[HOST_NAME_MAX + 1] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? name : "?";
}

std::string LockUserName()
{
    if (const passwd* entry = ::getpwuid(::getuid()))
        return entry->pw_name;
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "?";
}

long LockProcessId()
{
    return static_cast<long>(::getpid());
}
