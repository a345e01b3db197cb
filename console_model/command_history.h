#pragma once

#include <cstddef>
#include <deque>
#include <string>

// The commands sent in this run, walked like a shell's history: Up goes to older commands, Down back to
// newer ones and, past the newest, to what was being typed before the walk began. Kept in memory only.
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

private:
    std::deque<std::u16string> m_commands; // newest first
    std::ptrdiff_t m_position = -1;        // -1: not walking
    std::u16string m_draft;                // what was typed before the walk began
};
