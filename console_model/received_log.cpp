/*
 * Builds the received-text log as bounded UTF-16 strings, and the form of it that an edit control
 * shows. Appending cuts from the oldest end behind the heading, then drops a leading low
 * surrogate, because its high half went with the cut text.
 */
#include "received_log.h"

namespace {

bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

std::u16string AppendToLog(std::u16string_view current, std::u16string_view text, std::u16string_view heading,
                           std::size_t capacity)
{
    // A chunk that fills the room after the heading on its own leaves nothing older: only its newest
    // part is copied, so a burst costs what is kept, not what arrived.
    if (current.starts_with(heading) && heading.size() < capacity && text.size() >= capacity - heading.size()) {
        // Not empty, since heading.size() < capacity leaves room for at least one unit, so front()
        // is valid. With capacity 4095 and the 7-unit heading, a text of 5000 units keeps its last
        // 4088.
        std::u16string_view newest = text.substr(text.size() - (capacity - heading.size()));
        if (isLowSurrogate(newest.front()))
            newest = newest.substr(1);
        std::u16string result(heading);
        result.append(newest);
        return result;
    }
    std::u16string log(current.substr(0, capacity));
    log.append(text);
    if (log.size() <= capacity)
        return log;

    const std::u16string_view kept = log.starts_with(heading) ? heading : std::u16string_view();
    std::u16string_view newest = std::u16string_view(log).substr(kept.size());
    // Clamped to 0, because the unsigned difference would wrap.
    const std::size_t room = capacity > kept.size() ? capacity - kept.size() : 0;
    if (newest.size() > room)
        newest = newest.substr(newest.size() - room);
    if (!newest.empty() && isLowSurrogate(newest.front()))
        newest = newest.substr(1);
    std::u16string result(kept);
    result.append(newest);
    return result;
}

std::u16string LogDisplayText(std::u16string_view log)
{
    std::u16string display;
    display.reserve(log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        // A CR with no LF after it is kept.
        if (log[i] == u'\r' && i + 1 < log.size() && log[i + 1] == u'\n')
            continue;
        display.push_back(log[i]);
    }
    return display;
}
