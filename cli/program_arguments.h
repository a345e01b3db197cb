#pragma once

// The command line as the CLI takes it: UTF-8, since commands go out as UTF-8 text.

#include <string>
#include <vector>

// The arguments after the program name. On POSIX they are argv as given. On Windows argv holds them in
// the ANSI code page, where every character that page lacks is lost ("你好" becomes "??" on a Western
// Windows), so they are taken from the UTF-16 command line instead.
std::vector<std::string> ProgramArguments(int argc, char** argv);
