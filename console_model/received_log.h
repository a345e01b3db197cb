#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The log holds at most this many UTF-16 units (a 4096-unit buffer less its terminator).
inline constexpr std::size_t LOG_CAPACITY = 4095;
// The log's first line, kept when older text goes.
inline constexpr std::u16string_view LOG_HEADING = u"接收指令:\r\n";

// The log after appending text: the existing text (at most its first capacity units) followed by text.
// When both together exceed capacity, the heading stays and the oldest received text goes, so a new
// frame is never lost; a surrogate pair is never split.
std::u16string AppendToLog(std::u16string_view current, std::u16string_view text, std::u16string_view heading,
                           std::size_t capacity = LOG_CAPACITY);

// The log as an edit control shows it: CR LF is one line break.
std::u16string LogDisplayText(std::u16string_view log);
