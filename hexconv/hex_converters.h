#pragma once

// Conversion between hexadecimal digit strings and text in a narrow character set. The digit rules are
// lenient ones users of the console rely on: each character is taken as a signed 8-bit value and mapped
// by range, so ':' to '?' count as 10 to 15, and the first bad pair ends the conversion.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Appends the bytes that the digit pairs of text spell to out. An odd count pairs the last digit with a
// terminating zero, which is a bad digit. Returns the number of bytes produced, or 0 when a bad pair
// ended the conversion; out keeps the bytes converted before it.
std::size_t HexToBytes(std::string_view text, std::string& out);

// Appends two upper-case hex digits per byte to out, without separators. Returns the digits written.
std::size_t BytesToHex(std::string_view bytes, std::string& out);

// Hex digits of bytes, upper case and space-separated ("18 96 18 20"), as transcripts show frames.
std::string HexDump(std::span<const std::uint8_t> bytes);

// The bytes that hex byte pairs spell ("4D 43 55 2B" or "4D43552B"; spaces and tabs between pairs
// allowed), strictly: nullopt for any other character, a pair split by a space, or an odd digit.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text);

// A hex dump for people: one line per 16 bytes with the offset, the bytes in hex and the printable
// ASCII ones as they are ('.' for the rest), lines separated by '\n'.
std::string HexDumpBlock(std::span<const std::uint8_t> bytes);

// The narrow character set, named so ToNarrow and FromNarrow take it. On Linux the locale's (after
// setlocale(LC_ALL, "")), as ICU names it, and UTF-8 where the locale names plain ASCII, as the bare C
// locale does. On Windows the ANSI code page: "UTF-8" for 65001, otherwise "CP" and its number.
std::string SystemNarrowCharset();

// Charsets are converted by ICU on Linux and by the system's code pages on Windows, which knows them by
// code page ("CP936", "windows-1252") and by the common names of the ones engineers meet ("UTF-8",
// "GBK", "Big5", "Shift_JIS", "ISO-8859-1", "US-ASCII").
//
// text in charset; characters the charset cannot represent become its substitution character (SUB,
// 0x1A, in the single-byte sets). nullopt when the charset is unknown.
std::optional<std::string> ToNarrow(std::u16string_view text, const char* charset);
// bytes decoded from charset; bytes it cannot decode are replaced. nullopt for an unknown charset.
std::optional<std::u16string> FromNarrow(std::string_view bytes, const char* charset);

// What the Hex2Ascii and Ascii2Hex buttons show for input: the input converted to charset, run through
// the converter, and the result (up to its first zero byte) decoded back from charset. An unknown
// charset gives an empty result.
std::u16string Hex2AsciiText(std::u16string_view input, const char* charset);
std::u16string Ascii2HexText(std::u16string_view input, const char* charset);
