#pragma once

// How the tools beside the console write frames for people: hex dumps and one-line texts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Hex digits of bytes, space-separated ("18 96 18 20").
std::string HexDump(std::span<const std::uint8_t> bytes);

// The payload's text up to its first zero byte, on one line: control characters, quotes and backslashes
// as escapes (\r, \n, \t, \", \\, \xNN); other bytes as they are.
std::string PrintableText(std::span<const std::uint8_t> payload);

// Decoded text as UTF-8 on one line, with the same escapes.
std::string PrintableText(std::u16string_view text);
