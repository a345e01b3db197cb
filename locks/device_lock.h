#pragma once

// Devices reserved across runs, processes and front ends: a lock file per device in a folder
// ("file:DIR"), held with the system's file lock, so it is let go the moment the holder ends, however it
// ends. The file names its holder (host, process, user, test, since when) for anyone who waits. The
// file's name and the record are made here only, for velmora-cli and the Python module alike.
//
// Lock folders usually live in shared places (/tmp without a runtime folder), where another user may
// have prepared a folder, a link or a file for us to write through. So a folder is opened one component
// at a time without following links, every folder on the way must belong to root or to us and be
// writable by nobody else (unless sticky, as /tmp is), the lock folder itself must be ours and private
// (one of ours that is not is made private), and lock files are opened relative to it without
// following links and must be plain files of ours with one name. Anything else is refused, saying what
// is wrong and how to put it right.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The lock file's name for device: every byte but ASCII letters, digits, '.' and '-' as %XX.
std::string LockFileName(const std::string& device);

// The holder record every front end writes: one JSON object with device, host, pid, user, test and
// since (seconds since the epoch), extra's members added (a Redis lease's token, say).
std::string MakeHolderRecord(const std::string& device, const std::string& test, const std::string& extraJson = "{}");
// "pid 4242 of alice on rack-2, test_boot, for 12 s". A record velmora would not have written (cut,
// forged, not JSON) is not trusted: it is described as such.
std::string DescribeHolder(const std::string& record);

// The platform's half: a lock folder opened and checked, and the lock files in it.
struct LockFolder;
struct LockFolderCloser {
    void operator()(LockFolder* folder) const;
};
using LockFolderPtr = std::unique_ptr<LockFolder, LockFolderCloser>;
// The folder at path, made (mode 0700, with any missing folder on the way) when it is missing; nullptr
// with *error saying what is wrong when it cannot be used safely.
LockFolderPtr OpenLockFolder(const std::string& path, std::string* error);
const std::string& LockFolderPath(const LockFolder& folder);

struct HeldLockFile;
// The lock file name in folder, held; nullptr with *error empty when someone else holds it, nullptr
// with *error set when it cannot be used (a link, another user's file, ...).
HeldLockFile* TryLockFile(LockFolder& folder, const std::string& name, std::string* error);
// Replaces the record in a held file.
bool WriteLockRecord(HeldLockFile& file, const std::string& record);
// Empties the record, then lets the lock go, so nobody reads a free device as held.
void ReleaseLockFile(HeldLockFile* file);
// The record of lock file name when someone holds it; nullopt when nobody does or there is no such
// plain file.
std::optional<std::string> ReadLockHolder(LockFolder& folder, const std::string& name);
// Every name in folder, in no order.
std::vector<std::string> ListFolder(LockFolder& folder);
// The names of the lock files in folder ("*.lock"), sorted.
std::vector<std::string> ListLockFiles(LockFolder& folder);
// The names in folder that start with prefix, sorted.
std::vector<std::string> ListFolderEntries(LockFolder& folder, const std::string& prefix);
// Renames or removes an entry of folder (one of the queue files below); false when the system refused.
bool RenameFolderEntry(LockFolder& folder, const std::string& from, const std::string& to);
void RemoveFolderEntry(LockFolder& folder, const std::string& name);

// Waits take turns: a waiter queues a file of its own beside the lock file, named for the moment it
// began to wait and held with the file lock while it waits, so a waiter that dies leaves an entry
// anyone can see is dead. Only the oldest live waiter tries the lock, so one that released the device
// and asks again at once queues behind those already waiting.
//
// Holds lock file name in folder with record in it, waiting up to timeout in turn with the other
// waiters. onWait is told who holds it when a wait begins and every reportEvery after; stop() is asked
// between looks and ends the wait when it says so. nullptr with *error empty when the wait ran out (or
// was stopped), with *error set when the folder or a file in it cannot be used.
HeldLockFile* WaitForLockFile(LockFolder& folder, const std::string& name, const std::string& record,
                              std::chrono::milliseconds timeout, std::string* error,
                              const std::function<void(const std::string& holder)>& onWait,
                              std::chrono::milliseconds reportEvery, const std::function<bool()>& stop = {});

// This host's name, the user's name and this process's number, for the record.
std::string LockHostName();
std::string LockUserName();
long LockProcessId();

class DeviceLock {
public:
    // Told who holds the device when a wait begins, and again every reportEvery while it lasts.
    using WaitReport = std::function<void(const std::string& holder)>;

    // Holds device in the folder url names ("file:DIR"), waiting up to timeout while someone else holds
    // it. nullptr with *error saying why: a URL that is no file: URL, a folder or file that cannot be
    // used safely, or the holder that kept it for the whole wait.
    static std::unique_ptr<DeviceLock> acquire(const std::string& url, const std::string& device,
                                               std::chrono::milliseconds timeout, std::string* error,
                                               const WaitReport& onWait = {},
                                               std::chrono::milliseconds reportEvery = std::chrono::seconds(10));
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

private:
    DeviceLock(LockFolderPtr folder, HeldLockFile* file);
    LockFolderPtr m_folder;
    HeldLockFile* m_file; // released by ReleaseLockFile
};
