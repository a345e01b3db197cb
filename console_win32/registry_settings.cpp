/*
 * Keeps the console's remembered values under one registry key of the current user. The typed
 * getters and setters all pass through read and write, which deal in raw bytes, and a getter gives
 * an empty result when the bytes are absent or do not fit. A window's place takes two values, the
 * placement and a companion whose name ends in Dpi; restorePlacement needs both to carry the size
 * over to another scale.
 */
#include "registry_settings.h"

#include "window_geometry_win32.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

// Asks twice, first for the size and then for the data. flags limits the types accepted, and a
// value that grew between the calls fails the second one and reads as missing.
std::vector<BYTE> RegistrySettings::read(const wchar_t* name, DWORD flags) const
{
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, m_key.c_str(), name, flags, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return {};
    std::vector<BYTE> data(size);
    if (::RegGetValueW(HKEY_CURRENT_USER, m_key.c_str(), name, flags, nullptr, data.data(), &size) != ERROR_SUCCESS)
        return {};
    // The first size can be an overestimate, as RegGetValueW allows for a terminator it may have
    // to add; the second call reports the bytes really given.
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
    // The terminator is stored too: three characters take 8 bytes.
    write(name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
}

std::vector<std::wstring> RegistrySettings::strings(const wchar_t* name) const
{
    const std::vector<BYTE> data = read(name, RRF_RT_REG_MULTI_SZ);
    std::wstring all(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(all.data(), data.data(), all.size() * sizeof(wchar_t));
    std::vector<std::wstring> values;
    // For "ab", null, "cd", null, null: start 0 ends at 2, start 3 ends at 5, and start 6 ends at
    // 6, which stops the loop.
    for (std::size_t start = 0; start < all.size();) {
        // Data without a last terminator makes find return npos; the cap turns that into the end
        // of the text.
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
    // The extra null ends the list. An empty entry would look just like it, and strings would drop
    // all that follows.
    all += L'\0';
    write(name, REG_MULTI_SZ, all.data(), all.size() * sizeof(wchar_t));
}

std::optional<WINDOWPLACEMENT> RegistrySettings::placement(const wchar_t* name) const
{
    const std::vector<BYTE> data = read(name, RRF_RT_REG_BINARY);
    WINDOWPLACEMENT placement{};
    // Both the stored size and the structure's own length field must match before the bytes are
    // used as a placement.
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

bool RegistrySettings::rememberPlacement(const wchar_t* name, HWND window) const
{
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!::GetWindowPlacement(window, &placement))
        return false;
    setPlacement(name, placement);
    setString((std::wstring(name) + L"Dpi").c_str(), std::to_wstring(WindowDpi(window)));
    return true;
}

bool RegistrySettings::restorePlacement(const wchar_t* name, HWND window, UINT showCmd, SIZE minimum) const
{
    auto saved = placement(name);
    if (!saved)
        return false;
    // Kept in the pixels of the DPI it was saved at: the same size in the window's DPI now, and never
    // smaller than the window needs.
    const std::wstring savedDpi = string((std::wstring(name) + L"Dpi").c_str());
    // A missing DPI counts as 96. Text that is no number gives 0, raised to 1 so that MulDiv does
    // not divide by zero.
    const int then = savedDpi.empty() ? 96 : std::max(std::wcstol(savedDpi.c_str(), nullptr, 10), 1L);
    const int now = static_cast<int>(WindowDpi(window));
    RECT& rect = saved->rcNormalPosition;
    // Saved 800 wide at 96 DPI and shown at 144, the window becomes 1200 wide. Only the size is
    // scaled; the top left corner stays as saved.
    const int width = std::max<int>(::MulDiv(rect.right - rect.left, now, then), minimum.cx);
    const int height = std::max<int>(::MulDiv(rect.bottom - rect.top, now, then), minimum.cy);
    rect.right = rect.left + width;
    rect.bottom = rect.top + height;
    // Only where it fits a screen whole: a monitor unplugged since, or a screen now too small at this
    // scale, must not take the window with it.
    HMONITOR monitor = ::MonitorFromRect(&rect, MONITOR_DEFAULTTONULL);
    if (monitor == nullptr)
        return false;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!::GetMonitorInfoW(monitor, &info) || rect.left < info.rcWork.left || rect.top < info.rcWork.top ||
        rect.right > info.rcWork.right || rect.bottom > info.rcWork.bottom)
        return false;
    // The caller's state replaces the saved one, so a window can be put in place while still
    // hidden, as the traffic window does with SW_HIDE.
    saved->showCmd = showCmd;
    return ::SetWindowPlacement(window, &*saved) != FALSE;
}

void RegistrySettings::removeAll() const
{
    ::RegDeleteTreeW(HKEY_CURRENT_USER, m_key.c_str());
}
