#pragma once

#include <QString>
#include <QStringView>

// The log holds at most this many UTF-16 units (a 4096-unit buffer less its terminator).
inline constexpr qsizetype LOG_CAPACITY = 4095;

// The log after appending text: the existing text (at most its first capacity units) followed by text.
// When both together exceed capacity, the heading stays and the oldest received text goes, so a new
// frame is never lost; a surrogate pair is never split.
QString AppendToLog(const QString& current, QStringView text, const QString& heading,
                    qsizetype capacity = LOG_CAPACITY);

// The log as the edit control shows it: CR LF is one line break.
QString LogDisplayText(const QString& log);
