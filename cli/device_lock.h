#pragma once

// A device reserved for one velmora-cli run, as the pytest plugin reserves it for a test: a lock file
// per device in a folder ("file:DIR"), held with the system's file lock, so it is let go the moment the
// holder ends, however it ends. The file names the holder (host, process, user, since when) for anyone
// who waits, in the JSON the plugin writes and reads.

#include <chrono>
#include <memory>
#include <string>

class DeviceLock {
public:
    // Holds device in the folder url names ("file:DIR"), waiting up to timeout while someone else holds
    // it. nullptr with *error saying why: a URL that is no file: URL, a folder that cannot be used, or the
    // holder that kept it for the whole wait.
    static std::unique_ptr<DeviceLock> acquire(const std::string& url, const std::string& device,
                                               std::chrono::milliseconds timeout, std::string* error);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // The lock file's name for device: every byte but letters, digits, '.' and '-' as %XX.
    static std::string fileName(const std::string& device);

private:
    struct Held;
    explicit DeviceLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> m_held;
};

// The platform's half: a lock file opened and held (given back with ReleaseLockFile), or nullptr.
struct HeldLockFile;
HeldLockFile* TryLockFile(const std::string& path, std::string* error);
// Writes the holder's record into a held file; reads the record of a file someone else holds.
void WriteLockRecord(HeldLockFile& file, const std::string& record);
std::string ReadLockRecord(const std::string& path);
void ReleaseLockFile(HeldLockFile* file);
// This host's name, the user's name and this process's number, for the record.
std::string LockHostName();
std::string LockUserName();
long LockProcessId();
