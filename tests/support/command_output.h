#pragma once

// Runs a shell command line and returns what it wrote to standard output, for tests that read another
// tool's answer (tshark).

#include <cstdio>
#include <string>

namespace testdevice {

inline std::string CommandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, count);
    ::pclose(pipe);
    return output;
}

} // namespace testdevice
