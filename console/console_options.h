#pragma once

#include <QString>
#include <QStringList>

// What the console's command line asks for.
struct ConsoleOptions {
    QString address;      // empty: the default address
    bool traffic = false; // open the traffic window at start
    QString language;     // "zh_CN", "en"; empty: the system's
};

// The outcome of reading the command line: run the console with options, or end at once with exitCode
// after writing output (to standard output) or error (to standard error).
struct ConsoleCommandLine {
    bool run = true;
    int exitCode = 0;
    QString output;
    QString error;
    ConsoleOptions options;
};

// Reads arguments (the program's name first). Needs no application object and no display, so --help and
// --version work anywhere. Qt's own window-system options (-platform, -style, ...) are let through for
// QApplication to take.
ConsoleCommandLine ParseConsoleCommandLine(const QStringList& arguments);
