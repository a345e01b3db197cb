#pragma once

// The console's settings on Windows: values under one key of HKEY_CURRENT_USER, where Windows programs
// keep what they remember between runs. Reads of a value that is missing or of another type give an
// empty result; writes that fail are let go, as a setting lost is no record lost.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

class RegistrySettings {
public:
    explicit RegistrySettings(std::wstring key) : m_key(std::move(key)) {}

    std::wstring string(const wchar_t* name) const;
    void setString(const wchar_t* name, const std::wstring& value) const;
    // A REG_MULTI_SZ list; its entries cannot be empty.
    std::vector<std::wstring> strings(const wchar_t* name) const;
    void setStrings(const wchar_t* name, const std::vector<std::wstring>& values) const;
    // Where a window was, as GetWindowPlacement gave it.
    std::optional<WINDOWPLACEMENT> placement(const wchar_t* name) const;
    void setPlacement(const wchar_t* name, const WINDOWPLACEMENT& placement) const;
    // Keeps where window is, and the DPI its pixels are in.
    bool rememberPlacement(const wchar_t* name, HWND window) const;
    // Puts window where it was, shown as showCmd says, its size carried over to the window's DPI now and
    // at least minimum, when that still fits a screen whole; false when nothing was restored.
    bool restorePlacement(const wchar_t* name, HWND window, UINT showCmd, SIZE minimum = {}) const;
    // Removes the key and everything under it (for tests).
    void removeAll() const;

private:
    std::vector<BYTE> read(const wchar_t* name, DWORD flags) const;
    void write(const wchar_t* name, DWORD type, const void* data, std::size_t size) const;

    std::wstring m_key;
};
