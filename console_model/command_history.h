#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

// The commands sent, walked like a shell's history: Up goes to older commands, Down back to newer ones
// and, past the newest, to what was being typed before the walk began. A front end may keep them
// between runs (commands() and restore()).
class CommandHistory {
public:
    static constexpr std::size_t CAPACITY = 100;

    // Records a sent command as the newest; a repeat of the newest is kept once. Ends any walk.
    void add(const std::u16string& command);

    // The text the field should show after Up or Down, given what it holds now; the current text when
    // there is nowhere to go.
    std::u16string older(const std::u16string& current);
    std::u16string newer(const std::u16string& current);

    std::size_t count() const { return m_commands.size(); }
    // The commands, newest first.
    std::vector<std::u16string> commands() const { return {m_commands.begin(), m_commands.end()}; }
    // Replaces the commands with these, newest first (empty ones skipped, at most CAPACITY kept).
    void restore(const std::vector<std::u16string>& newestFirst);

private:
    std::deque<std::u16string> m_commands; // newest first
    std::ptrdiff_t m_position = -1;        // -1: not walking
    std::u16string m_draft;                // what was typed before the walk began
};
