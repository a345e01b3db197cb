#pragma once

// The cases of tests/patterns/dialect.tsv: each front end's tests run them all and must agree with
// Python's re, which the Python tests run them through.

#include <fstream>
#include <string>
#include <vector>

namespace testpatterns {

struct PatternCase {
    std::string pattern;
    std::string text;
    bool matches = false;
    int line = 0;
};

inline std::vector<PatternCase> DialectCases()
{
    std::vector<PatternCase> cases;
    std::ifstream file(VELMORA_PATTERN_CASES, std::ios::binary);
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        const auto first = line.find('\t');
        const auto second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        cases.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                         line.substr(second + 1) == "match", number});
    }
    return cases;
}

} // namespace testpatterns
