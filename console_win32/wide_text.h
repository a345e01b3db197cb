#pragma once

// Between the window API's wide strings (UTF-16 on Windows) and the core's UTF-16 and UTF-8 texts.

#include "utf8_codec.h"

#include <cstdint>
#include <string>
#include <string_view>

inline std::u16string toU16(std::wstring_view text)
{
    return {text.begin(), text.end()};
}

inline std::wstring fromU16(std::u16string_view text)
{
    return {text.begin(), text.end()};
}

inline std::string toUtf8(std::wstring_view text)
{
    return EncodeUtf8(toU16(text));
}

// Ill-formed parts become U+FFFD.
inline std::wstring fromUtf8(std::string_view text)
{
    std::u16string decoded(text.size(), u'\0');
    decoded.resize(
        DecodeUtf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, decoded.data(), decoded.size()));
    return fromU16(decoded);
}
