/*
 * Keeps sent commands newest first and walks them with one index, which add() and restore() reset.
 */
#include "command_history.h"

void CommandHistory::add(const std::u16string& command)
{
    m_position = -1;
    m_draft.clear();
    if (command.empty() || (!m_commands.empty() && m_commands.front() == command))
        return;
    m_commands.push_front(command);
    if (m_commands.size() > CAPACITY)
        m_commands.pop_back();
}

// With "b" and "a" sent and "x" typed, Up gives "b", then "a", then stays; Down gives "b", then
// "x". The draft is saved only on the first step, so edits to a recalled command are not kept.
std::u16string CommandHistory::older(const std::u16string& current)
{
    if (m_position + 1 >= static_cast<std::ptrdiff_t>(m_commands.size()))
        return current;
    if (m_position < 0)
        m_draft = current;
    return m_commands[static_cast<std::size_t>(++m_position)];
}

std::u16string CommandHistory::newer(const std::u16string& current)
{
    if (m_position < 0)
        return current;
    --m_position;
    return m_position < 0 ? m_draft : m_commands[static_cast<std::size_t>(m_position)];
}

void CommandHistory::restore(const std::vector<std::u16string>& newestFirst)
{
    m_commands.clear();
    m_position = -1;
    m_draft.clear();
    for (const std::u16string& command : newestFirst) {
        if (command.empty())
            continue;
        m_commands.push_back(command);
        if (m_commands.size() == CAPACITY)
            break;
    }
}
