#pragma once

// UTF-8 decoding for received text, one backend per platform: ICU on Linux (utf8_codec_icu.cpp), the
// system's code page 65001 conversion on Windows (utf8_codec_win32.cpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Decodes utf8 into out, each ill-formed part (a maximal subpart, as Unicode counts them) becoming one
// U+FFFD. Each byte yields at most one UTF-16 unit, so capacity >= utf8.size() always suffices. Returns
// the units written, 0 on failure.
std::size_t DecodeUtf8(std::span<const std::uint8_t> utf8, char16_t* out, std::size_t capacity);

// The code point that starts at bytes[*index], with *index moved past it; -1 when no well-formed
// sequence starts there, with *index moved past the ill-formed part that one U+FFFD would replace.
std::int32_t NextUtf8CodePoint(std::span<const std::uint8_t> bytes, std::size_t* index);

// UTF-16 text as UTF-8, each lone surrogate becoming U+FFFD.
std::string EncodeUtf8(std::u16string_view text);
