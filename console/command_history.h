#pragma once

#include <QString>
#include <QStringList>

// The commands sent in this run, walked like a shell's history: Up goes to older commands, Down back to
// newer ones and, past the newest, to what was being typed before the walk began. Kept in memory only.
class CommandHistory {
public:
    static constexpr qsizetype CAPACITY = 100;

    // Records a sent command as the newest; a repeat of the newest is kept once. Ends any walk.
    void add(const QString& command);

    // The text the field should show after Up or Down, given what it holds now; the current text when
    // there is nowhere to go.
    QString older(const QString& current);
    QString newer(const QString& current);

    qsizetype count() const { return m_commands.size(); }

private:
    QStringList m_commands;    // newest first
    qsizetype m_position = -1; // -1: not walking
    QString m_draft;           // what was typed before the walk began
};
