/*
 * Reserves a device by holding a lock on a file named after it. acquire turns the device into a
 * file name, then tries the platform's non-blocking lock until it gets it, meets a real error or
 * runs out of time; on success it writes a JSON record of the holder, which describe puts into
 * words for those who wait in vain. The returned object owns the lock and gives it up when
 * destroyed.
 */
#include "device_lock.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <thread>

struct DeviceLock::Held {
    HeldLockFile* file = nullptr; // released by ReleaseLockFile
};

DeviceLock::DeviceLock(std::unique_ptr<Held> held) : m_held(std::move(held)) {}

DeviceLock::~DeviceLock()
{
    ReleaseLockFile(m_held->file);
}

std::string DeviceLock::fileName(const std::string& device)
{
    std::string name;
    for (const unsigned char c : device) {
        if (std::isalnum(c) != 0 || c == '.' || c == '-') {
            name += static_cast<char>(c);
        } else {
            char escaped[4];
            // '%' is escaped too, so an escaped name cannot be mistaken for a plain one: "rack:2"
            // gives "rack%3A2.lock". The buffer holds the percent sign, two digits and the closing
            // null.
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        }
    }
    return name + ".lock";
}

namespace {

// "pid 4242 of alice on rack-2, test_boot, for 12 s", as the plugin says it.
std::string describe(const std::string& record)
{
    // The false turns parse exceptions off: an empty or half-written record comes back discarded
    // instead.
    const auto holder = nlohmann::json::parse(record, nullptr, false);
    if (holder.is_discarded() || !holder.is_object())
        return "an unknown holder";
    const double since = holder.value("since", 0.0);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string text = "pid " + std::to_string(holder.value("pid", 0L)) + " of " + holder.value("user", "?") + " on " +
                       holder.value("host", "?");
    if (const std::string test = holder.value("test", ""); !test.empty())
        text += ", " + test;
    // max keeps the age from going negative when the holder's clock runs ahead; a since of 100.0
    // read at 112.7 gives "12 s".
    return text + ", for " + std::to_string(static_cast<long long>(std::max(0.0, now - since))) + " s";
}

} // namespace

std::unique_ptr<DeviceLock> DeviceLock::acquire(const std::string& url, const std::string& device,
                                                std::chrono::milliseconds timeout, std::string* error)
{
    if (!url.starts_with("file:") || url.size() == 5) {
        *error = "velmora-cli holds devices with file:DIR locks, not '" + url + "'";
        return nullptr;
    }
    const std::filesystem::path folder = url.substr(5);
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    const std::string path = (folder / fileName(device)).string();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // TryLockFile returning null with error still empty means someone else holds the file and
        // the wait goes on; text in it ends the wait, so what the caller left there must be
        // cleared.
        error->clear();
        if (HeldLockFile* file = TryLockFile(path, error)) {
            nlohmann::json record = {
                {"device", device},
                {"host", LockHostName()},
                {"pid", LockProcessId()},
                {"user", LockUserName()},
                {"test", "velmora-cli"},
                {"since", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()},
            };
            WriteLockRecord(*file, record.dump());
            auto held = std::make_unique<Held>();
            held->file = file;
            return std::unique_ptr<DeviceLock>(new DeviceLock(std::move(held)));
        }
        if (!error->empty())
            return nullptr;
        // Checked after an attempt, so a zero timeout still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            *error = device + " is held by " + describe(ReadLockRecord(path)) + "; waited " +
                     std::to_string(timeout.count() / 1000) + " s";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
