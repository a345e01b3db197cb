/*
 * Gives one process at a time the hold on a device, by locking a file in a shared folder and
 * writing into it a JSON record of who holds it. A caller that finds the lock taken joins a queue
 * kept as locked files in the same folder, whose names sort by arrival, so waiters are served
 * oldest first. The device name becomes the lock file's name, the record is written once that file
 * is locked, and waiters read the record back to report the holder. DeviceLock ties the result to
 * an object's lifetime, releasing the lock when destroyed.
 */
#include "device_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

// Escapes every other byte as a percent sign and two hex digits, the percent sign included, so two
// different devices never share a name: "/dev/ttyUSB0" becomes "%2Fdev%2FttyUSB0.lock".
std::string LockFileName(const std::string& device)
{
    std::string name;
    for (const unsigned char c : device) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (plain) {
            name += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminator; c is unsigned, so it never
            // needs a third digit.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        }
    }
    return name + ".lock";
}

namespace {

double secondsSinceEpoch()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a record's text fields may hold: short, and no control characters to rewrite a waiter's line.
bool plainField(const nlohmann::json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    // The cast matters where char is signed: bytes of UTF-8 text above 0x7F would be negative
    // there and count as control characters.
    return text.size() <= 256 &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

} // namespace

// Fields of extraJson replace those of the same name here. Text that does not parse, or is not an
// object, is ignored without an error, and invalid UTF-8 is replaced in the output instead of
// making dump throw.
std::string MakeHolderRecord(const std::string& device, const std::string& test, const std::string& extraJson)
{
    nlohmann::json record = {
        {"device", device},       {"host", LockHostName()}, {"pid", LockProcessId()},
        {"user", LockUserName()}, {"test", test},           {"since", secondsSinceEpoch()},
    };
    const auto extra = nlohmann::json::parse(extraJson, nullptr, false);
    if (extra.is_object())
        record.update(extra);
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Treats the record as untrusted input: each type check stands before the read that depends on it,
// so a malformed record gives a fixed phrase instead of an exception.
std::string DescribeHolder(const std::string& record)
{
    if (record.empty())
        return "an unknown holder (its record is empty)";
    const auto holder = nlohmann::json::parse(record, nullptr, false);
    const double now = secondsSinceEpoch();
    // A minute of clock difference between machines is allowed; a start in the future or before 2020
    // is not a time velmora wrote.
    const bool valid = holder.is_object() && holder.contains("pid") && holder["pid"].is_number_integer() &&
                       holder["pid"].get<long long>() > 0 && holder.contains("user") && plainField(holder["user"]) &&
                       holder.contains("host") && plainField(holder["host"]) &&
                       (!holder.contains("test") || plainField(holder["test"])) && holder.contains("since") &&
                       holder["since"].is_number() && holder["since"].get<double>() > 1577836800.0 &&
                       holder["since"].get<double>() < now + 60;
    if (!valid)
        return "an unknown holder (its record is not one velmora writes)";
    std::string text = "pid " + std::to_string(holder["pid"].get<long long>()) + " of " +
                       holder["user"].get<std::string>() + " on " + holder["host"].get<std::string>();
    if (const std::string test = holder.value("test", ""); !test.empty())
        text += ", " + test;
    // A start up to a minute ahead passes the check above, so the difference can be negative: 20 s
    // ahead gives -20, shown as 0.
    const double held = std::max(0.0, now - holder["since"].get<double>());
    return text + ", for " + std::to_string(static_cast<long long>(held)) + " s";
}

namespace {

template <typename Keep>
std::vector<std::string> sortedEntries(LockFolder& folder, Keep keep)
{
    std::vector<std::string> names = ListFolder(folder);
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& name) { return !keep(name); }),
                names.end());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::vector<std::string> ListLockFiles(LockFolder& folder)
{
    // The length test drops a bare ".lock". Queue entries end in a counter, not in ".lock", so
    // they are not listed either.
    return sortedEntries(folder, [](const std::string& name) { return name.size() > 5 && name.ends_with(".lock"); });
}

std::vector<std::string> ListFolderEntries(LockFolder& folder, const std::string& prefix)
{
    return sortedEntries(folder, [&](const std::string& name) { return name.starts_with(prefix); });
}

namespace {

// A queue entry's name sorts by the moment its wait began: nanoseconds since the epoch, zero-padded,
// then the process and a count within it.
std::string queueEntryName(const std::string& prefix)
{
    // Keeps names apart when two threads of one process read the same clock value.
    static std::atomic<unsigned> count{0};
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    char stamp[64];
    // The padding makes text order equal numeric order, which the sorted queue scan relies on.
    std::snprintf(stamp, sizeof stamp, "%020lld.%ld.%u", static_cast<long long>(nanoseconds.count()), LockProcessId(),
                  count.fetch_add(1));
    return prefix + stamp;
}

} // namespace

// Returns the locked file, or nullptr. With nullptr, an empty *error means the wait timed out or
// was stopped, and any text there means a failure; DeviceLock::acquire relies on that difference.
HeldLockFile* WaitForLockFile(LockFolder& folder, const std::string& name, const std::string& record,
                              std::chrono::milliseconds timeout, std::string* error,
                              const std::function<void(const std::string& holder)>& onWait,
                              std::chrono::milliseconds reportEvery, const std::function<bool()>& stop)
{
    error->clear();
    const auto hold = [&]() -> HeldLockFile* {
        HeldLockFile* file = TryLockFile(folder, name, error);
        if (file != nullptr && !WriteLockRecord(*file, record)) {
            ReleaseLockFile(file);
            *error = "cannot write the holder record into " + LockFolderPath(folder) + "/" + name;
            return nullptr;
        }
        return file;
    };
    const std::string prefix = name + ".wait.";
    // Nobody waits: no queue to join.
    if (ListFolderEntries(folder, prefix).empty()) {
        if (HeldLockFile* file = hold())
            return file;
        if (!error->empty())
            return nullptr;
    }
    // The entry is locked under a name no waiter looks at, then renamed into the queue, so nobody ever
    // sees it unlocked and takes it for a dead waiter's.
    const std::string entry = queueEntryName(prefix);
    const std::string fresh = name + ".new." + entry.substr(prefix.size());
    HeldLockFile* mine = TryLockFile(folder, fresh, error);
    if (mine == nullptr || !RenameFolderEntry(folder, fresh, entry)) {
        if (mine != nullptr) {
            RemoveFolderEntry(folder, fresh);
            ReleaseLockFile(mine);
        }
        if (error->empty())
            *error = "cannot queue for " + LockFolderPath(folder) + "/" + name;
        return nullptr;
    }
    // The entry goes before its lock, so nobody sees it unlocked.
    const auto leave = [&] {
        RemoveFolderEntry(folder, entry);
        ReleaseLockFile(mine);
    };
    // The steady clock keeps the deadline unaffected by changes to the system time, which only the
    // entry names use.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    auto nextReport = start;
    auto interval = std::chrono::milliseconds(1);
    std::string lastAhead;
    for (;;) {
        // The oldest live waiter before this one; the entries of waiters that died are cleared away.
        std::string ahead;
        for (const std::string& other : ListFolderEntries(folder, prefix)) {
            // The list is sorted, so from here on there are only this waiter and later ones.
            if (other >= entry)
                break;
            std::string unusable;
            if (HeldLockFile* dead = TryLockFile(folder, other, &unusable)) {
                RemoveFolderEntry(folder, other);
                ReleaseLockFile(dead);
                continue;
            }
            if (!unusable.empty()) {
                RemoveFolderEntry(folder, other);
                continue;
            }
            ahead = other;
            break;
        }
        // Only the waiter at the front tries the device's lock. If the holder still has it, hold
        // returns nullptr with no error and the wait goes on.
        if (ahead.empty()) {
            if (HeldLockFile* file = hold()) {
                leave();
                return file;
            }
            if (!error->empty()) {
                leave();
                return nullptr;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested after the attempt, so even a zero timeout tries for the lock when no one is
        // ahead.
        if (now >= deadline || (stop && stop())) {
            leave();
            return nullptr;
        }
        if (onWait && now >= nextReport) {
            onWait(DescribeHolder(ReadLockHolder(folder, name).value_or("")));
            nextReport = now + reportEvery;
        }
        // Looks again soon while the queue moves, less often while it stands still.
        if (ahead != lastAhead) {
            interval = std::chrono::milliseconds(1);
            lastAhead = ahead;
        } else {
            // While nothing changes, the pause doubles up to the cap: 1, 2, 4, 8, 16, then 25 ms.
            interval = std::min(interval * 2, std::chrono::milliseconds(25));
        }
        // Capped by the time left, so the last pause ends near the deadline and one more attempt
        // follows it.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
    }
}

DeviceLock::DeviceLock(LockFolderPtr folder, HeldLockFile* file) : m_folder(std::move(folder)), m_file(file) {}

DeviceLock::~DeviceLock()
{
    // Runs before the members are destroyed, so m_folder still exists while the file is released.
    ReleaseLockFile(m_file);
}

std::unique_ptr<DeviceLock> DeviceLock::acquire(const std::string& url, const std::string& device,
                                                std::chrono::milliseconds timeout, std::string* error,
                                                const WaitReport& onWait, std::chrono::milliseconds reportEvery)
{
    // "file:" is five characters, so a URL of just that names no directory and is refused.
    if (!url.starts_with("file:") || url.size() == 5) {
        *error = "velmora-cli holds devices with file:DIR locks, not '" + url + "'";
        return nullptr;
    }
    LockFolderPtr folder = OpenLockFolder(url.substr(5), error);
    if (!folder)
        return nullptr;
    const std::string name = LockFileName(device);
    HeldLockFile* file =
        WaitForLockFile(*folder, name, MakeHolderRecord(device, "velmora-cli"), timeout, error, onWait, reportEvery);
    if (file == nullptr) {
        // No error text means the time ran out. The message gives the timeout in whole seconds, so
        // 2500 ms reads as "waited 2 s".
        if (error->empty())
            *error = device + " is held by " + DescribeHolder(ReadLockHolder(*folder, name).value_or("")) +
                     "; waited " + std::to_string(timeout.count() / 1000) + " s";
        return nullptr;
    }
    return std::unique_ptr<DeviceLock>(new DeviceLock(std::move(folder), file));
}
