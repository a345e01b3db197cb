/*
 * Walks a newest-first list by a position that add resets to -1, saving the typed text on the
 * first step up.
 */
#include "command_history.h"

void CommandHistory::add(const QString& command)
{
    m_position = -1;
    m_draft.clear();
    if (command.isEmpty() || (!m_commands.isEmpty() && m_commands.front() == command))
        return;
    m_commands.prepend(command);
    if (m_commands.size() > CAPACITY)
        m_commands.removeLast();
}

QString CommandHistory::older(const QString& current)
{
    // With two commands the walk stops at position 1, since 1 + 1 >= 2.
    if (m_position + 1 >= m_commands.size())
        return current;
    if (m_position < 0)
        m_draft = current;
    return m_commands.at(++m_position);
}

QString CommandHistory::newer(const QString& current)
{
    if (m_position < 0)
        return current;
    --m_position;
    return m_position < 0 ? m_draft : m_commands.at(m_position);
}
