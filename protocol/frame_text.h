#pragma once

// How frames are written for people in transcripts and reports: their text on one line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The payload's text up to its first zero byte, on one line and always valid UTF-8: control characters,
// quotes and backslashes as escapes (\r, \n, \t, \", \\, \xNN), C1 controls and U+2028/U+2029 as \uXXXX,
// and each byte that is not part of a well-formed UTF-8 sequence as \xNN.
std::string PrintableText(std::span<const std::uint8_t> payload);
// The same, appended to out: a transcript line is built in one buffer, without a string per frame.
void AppendPrintableText(std::string& out, std::span<const std::uint8_t> payload);

// Decoded text as UTF-8 on one line, with the same escapes.
std::string PrintableText(std::u16string_view text);

// Resolves the escapes the transcripts write: \r \n \t \\ \" and \xNN. nullopt for a \x without two
// hex digits; any other backslash stays as it is. Reply scripts and command sets are written with these.
std::optional<std::string> UnescapeText(std::string_view text);
