#pragma once

// A record's events as their one-line summaries, for tests that compare what was recorded.

#include "session_format.h"
#include "session_record.h"

#include <string>
#include <vector>

inline std::vector<std::string> RecordLines(const SessionRecord& record)
{
    std::vector<std::string> lines;
    for (const SessionEvent& event : record.events())
        lines.push_back(EventSummary(event));
    return lines;
}
