#include "device_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>

std::string LockFileName(const std::string& device)
{
    std::string name;
    for (const unsigned char c : device) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (plain) {
            name += static_cast<char>(c);
        } else {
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
    return text.size() <= 256 &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

} // namespace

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
    const double held = std::max(0.0, now - holder["since"].get<double>());
    return text + ", for " + std::to_string(static_cast<long long>(held)) + " s";
}

DeviceLock::DeviceLock(LockFolderPtr folder, HeldLockFile* file) : m_folder(std::move(folder)), m_file(file) {}

DeviceLock::~DeviceLock()
{
    ReleaseLockFile(m_file);
}

std::unique_ptr<DeviceLock> DeviceLock::acquire(const std::string& url, const std::string& device,
                                                std::chrono::milliseconds timeout, std::string* error,
                                                const WaitReport& onWait, std::chrono::milliseconds reportEvery)
{
    if (!url.starts_with("file:") || url.size() == 5) {
        *error = "velmora-cli holds devices with file:DIR locks, not '" + url + "'";
        return nullptr;
    }
    LockFolderPtr folder = OpenLockFolder(url.substr(5), error);
    if (!folder)
        return nullptr;
    const std::string name = LockFileName(device);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    auto nextReport = start;
    for (;;) {
        error->clear();
        if (HeldLockFile* file = TryLockFile(*folder, name, error)) {
            if (!WriteLockRecord(*file, MakeHolderRecord(device, "velmora-cli"))) {
                ReleaseLockFile(file);
                *error = "cannot write the holder record into " + LockFolderPath(*folder) + "/" + name;
                return nullptr;
            }
            return std::unique_ptr<DeviceLock>(new DeviceLock(std::move(folder), file));
        }
        if (!error->empty())
            return nullptr;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            *error = device + " is held by " + DescribeHolder(ReadLockHolder(*folder, name).value_or("")) +
                     "; waited " + std::to_string(timeout.count() / 1000) + " s";
            return nullptr;
        }
        if (onWait && now >= nextReport) {
            onWait(DescribeHolder(ReadLockHolder(*folder, name).value_or("")));
            nextReport = now + reportEvery;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), deadline - now));
    }
}
