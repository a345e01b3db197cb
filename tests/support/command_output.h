#pragma once

// Runs a shell command line and returns what it wrote to standard output, for tests that read another
// tool's answer (tshark), and splits such an answer into rows of tab-separated cells.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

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

// One row per line, its cells split at tabs; a line ending in a tab has an empty last cell.
inline std::vector<std::vector<std::string>> TabSeparatedRows(const std::string& output)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream cellStream(line);
        std::string cell;
        while (std::getline(cellStream, cell, '\t'))
            cells.push_back(cell);
        if (!line.empty() && line.back() == '\t')
            cells.emplace_back();
        rows.push_back(cells);
    }
    return rows;
}

} // namespace testdevice
