#include "registry_settings.h"

#include <cstring>

std::vector<BYTE> RegistrySettings::read(const wchar_t* name, DWORD flags) const
{
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, m_key.c_str(), name, flags, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return {};
    std::vector<BYTE> data(size);
    if (::RegGetValueW(HKEY_CURRENT_USER, m_key.c_str(), name, flags, nullptr, data.data(), &size) != ERROR_SUCCESS)
        return {};
    data.resize(size);
    return data;
}

void RegistrySettings::write(const wchar_t* name, DWORD type, const void* data, std::size_t size) const
{
    ::RegSetKeyValueW(HKEY_CURRENT_USER, m_key.c_str(), name, type, data, static_cast<DWORD>(size));
}

std::wstring RegistrySettings::string(const wchar_t* name) const
{
    const std::vector<BYTE> data = read(name, RRF_RT_REG_SZ);
    std::wstring value(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(value.data(), data.data(), value.size() * sizeof(wchar_t));
    // What is stored ends with its terminator.
    return value.substr(0, value.find(L'\0'));
}

void RegistrySettings::setString(const wchar_t* name, const std::wstring& value) const
{
    write(name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
}

std::vector<std::wstring> RegistrySettings::strings(const wchar_t* name) const
{
    const std::vector<BYTE> data = read(name, RRF_RT_REG_MULTI_SZ);
    std::wstring all(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(all.data(), data.data(), all.size() * sizeof(wchar_t));
    std::vector<std::wstring> values;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = std::min(all.find(L'\0', start), all.size());
        if (end == start)
            break; // the empty string that ends the list
        values.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return values;
}

void RegistrySettings::setStrings(const wchar_t* name, const std::vector<std::wstring>& values) const
{
    std::wstring all;
    for (const std::wstring& value : values) {
        all += value;
        all += L'\0';
    }
    all += L'\0';
    write(name, REG_MULTI_SZ, all.data(), all.size() * sizeof(wchar_t));
}

std::optional<WINDOWPLACEMENT> RegistrySettings::placement(const wchar_t* name) const
{
    const std::vector<BYTE> data = read(name, RRF_RT_REG_BINARY);
    WINDOWPLACEMENT placement{};
    if (data.size() != sizeof placement)
        return std::nullopt;
    std::memcpy(&placement, data.data(), sizeof placement);
    if (placement.length != sizeof placement)
        return std::nullopt;
    return placement;
}

void RegistrySettings::setPlacement(const wchar_t* name, const WINDOWPLACEMENT& placement) const
{
    write(name, REG_BINARY, &placement, sizeof placement);
}

bool RegistrySettings::restorePlacement(const wchar_t* name, HWND window, UINT showCmd) const
{
    auto saved = placement(name);
    if (!saved || ::MonitorFromRect(&saved->rcNormalPosition, MONITOR_DEFAULTTONULL) == nullptr)
        return false;
    saved->showCmd = showCmd;
    return ::SetWindowPlacement(window, &*saved) != FALSE;
}

void RegistrySettings::removeAll() const
{
    ::RegDeleteTreeW(HKEY_CURRENT_USER, m_key.c_str());
}
