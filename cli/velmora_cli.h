#pragma once

// velmora-cli: connects with the link's own connect, sends commands as frames and writes a transcript of
// every frame in both directions until the device has been quiet for a while.

#include <cstdio>
#include <string>
#include <vector>

enum CliExit : int {
    CliSuccess = 0,
    CliBadArguments = 2,
    CliConnectFailed = 3,
    CliSendFailed = 4,
    CliTimedOut = 5,
};

// Runs the program with arguments (without the program name); commands come from in when none are given.
int RunCli(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* out, std::FILE* err);
