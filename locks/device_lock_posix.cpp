#include "device_lock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

struct LockFolder {
    int descriptor = -1;
    std::string path;
};

void LockFolderCloser::operator()(LockFolder* folder) const
{
    if (folder->descriptor >= 0)
        ::close(folder->descriptor);
    delete folder;
}

const std::string& LockFolderPath(const LockFolder& folder)
{
    return folder.path;
}

namespace {

// A descriptor closed when it goes out of scope, unless handed on.
class Descriptor {
public:
    explicit Descriptor(int descriptor = -1) : m_descriptor(descriptor) {}
    ~Descriptor()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int descriptor)
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        m_descriptor = descriptor;
    }
    int get() const { return m_descriptor; }
    int release() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor;
};

std::string systemError(int error)
{
    return std::strerror(error);
}

const char* const HOW_TO_FIX = "remove it, or name another folder (file:DIR)";

// Opens the folder name inside parent without following a link, making it (0700) when missing.
int openFolder(int parent, const std::string& name, const std::string& path, std::string* error)
{
    int descriptor = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0 && errno == ENOENT) {
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make the lock folder " + path + ": " + systemError(errno);
            return -1;
        }
        descriptor = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (descriptor < 0) {
        const int code = errno;
        struct stat link {};
        if (code == ELOOP || (code == ENOTDIR && ::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(link.st_mode)))
            *error = path + " is a symbolic link, which another user may have placed there: " + HOW_TO_FIX;
        else if (code == ENOTDIR)
            *error = path + " is not a folder: " + HOW_TO_FIX;
        else
            *error = "cannot open the lock folder " + path + ": " + systemError(code);
        return -1;
    }
    return descriptor;
}

std::string ownerName(uid_t uid)
{
    if (const passwd* entry = ::getpwuid(uid))
        return entry->pw_name;
    return "uid " + std::to_string(uid);
}

} // namespace

LockFolderPtr OpenLockFolder(const std::string& path, std::string* error)
{
    if (path.empty()) {
        *error = "a lock folder needs a name (file:DIR)";
        return nullptr;
    }
    // Relative folders are relative to the working folder, the rest to the root; "." and ".." are
    // resolved by the system at the folder they are met in, which is the folder they name.
    Descriptor current(::open(path.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        *error = "cannot open the lock folder " + path + ": " + systemError(errno);
        return nullptr;
    }
    const uid_t self = ::geteuid();
    std::string walked = path.front() == '/' ? "" : ".";
    std::size_t at = 0;
    std::vector<std::string> names;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (names.empty()) {
        *error = "the lock folder cannot be " + path + ": name a folder of its own (file:DIR)";
        return nullptr;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        walked += "/" + names[i];
        current.reset(openFolder(current.get(), names[i], walked, error));
        if (current.get() < 0)
            return nullptr;
        struct stat status {};
        if (::fstat(current.get(), &status) != 0) {
            *error = "cannot look at the lock folder " + walked + ": " + systemError(errno);
            return nullptr;
        }
        const bool last = i + 1 == names.size();
        if (status.st_uid != self && (last || status.st_uid != 0)) {
            *error = walked + " belongs to " + ownerName(status.st_uid) +
                     ", not to you, who may have prepared it: " + HOW_TO_FIX;
            return nullptr;
        }
        if (!last) {
            // Another user who may write here could swap the folders below: only a sticky folder (as
            // /tmp is) keeps them from touching what is ours.
            if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
                *error = walked + " can be changed by other users: " + HOW_TO_FIX;
                return nullptr;
            }
            continue;
        }
        // The lock folder itself: ours, and private. One of ours that others may read or write (as
        // older velmora-cli made them) is made private; the files in it are checked one by one.
        if ((status.st_mode & 077) != 0 && ::fchmod(current.get(), 0700) != 0) {
            *error = "cannot make the lock folder " + walked + " private: " + systemError(errno);
            return nullptr;
        }
    }
    auto folder = LockFolderPtr(new LockFolder);
    folder->descriptor = current.release();
    folder->path = path;
    return folder;
}

namespace {

// The lock file name in folder, opened without following a link and checked: a plain file of ours
// with no other name (a hard link to someone's file would have two).
int openLockFile(LockFolder& folder, const std::string& name, int flags, std::string* error)
{
    const std::string path = folder.path + "/" + name;
    const int descriptor = ::openat(folder.descriptor, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        if (errno == ELOOP)
            *error = "the lock file " + path + " is a symbolic link, which velmora never makes: remove it";
        else if (errno != ENOENT || (flags & O_CREAT) != 0)
            *error = "cannot open the lock file " + path + ": " + systemError(errno);
        return -1;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_nlink != 1) {
        *error = "the lock file " + path + " is not a plain file of yours with one name: remove it";
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

} // namespace

struct HeldLockFile {
    int descriptor = -1;
};

HeldLockFile* TryLockFile(LockFolder& folder, const std::string& name, std::string* error)
{
    const int descriptor = openLockFile(folder, name, O_RDWR | O_CREAT, error);
    if (descriptor < 0)
        return nullptr;
    // flock, as every front end takes it: the kernel lets it go when the holder ends.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(descriptor);
        if (code != EWOULDBLOCK)
            *error = "cannot lock " + folder.path + "/" + name + ": " + systemError(code);
        return nullptr;
    }
    return new HeldLockFile{descriptor};
}

bool WriteLockRecord(HeldLockFile& file, const std::string& record)
{
    return ::ftruncate(file.descriptor, 0) == 0 &&
           ::pwrite(file.descriptor, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
}

void ReleaseLockFile(HeldLockFile* file)
{
    if (!file)
        return;
    (void)!::ftruncate(file->descriptor, 0);
    ::close(file->descriptor);
    delete file;
}

std::optional<std::string> ReadLockHolder(LockFolder& folder, const std::string& name)
{
    std::string ignored;
    Descriptor descriptor(openLockFile(folder, name, O_RDONLY, &ignored));
    if (descriptor.get() < 0)
        return std::nullopt;
    // A shared lock that can be had means nobody holds the file; it goes with the descriptor.
    if (::flock(descriptor.get(), LOCK_SH | LOCK_NB) == 0)
        return std::nullopt;
    char buffer[4096];
    const ssize_t count = ::pread(descriptor.get(), buffer, sizeof buffer, 0);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

std::vector<std::string> ListFolder(LockFolder& folder)
{
    std::vector<std::string> names;
    const int copy = ::openat(folder.descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return names;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(listing))
        names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

bool RenameFolderEntry(LockFolder& folder, const std::string& from, const std::string& to)
{
    return ::renameat(folder.descriptor, from.c_str(), folder.descriptor, to.c_str()) == 0;
}

void RemoveFolderEntry(LockFolder& folder, const std::string& name)
{
    ::unlinkat(folder.descriptor, name.c_str(), 0);
}

std::string LockHostName()
{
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
