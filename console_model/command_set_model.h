#pragma once

// The command set window without a window toolkit: it reads the set's text, runs it (or the step on
// one line) on the console's connection, stops it, words the run's progress and end in the windows'
// language, opens and saves set files, and keeps the last set and its path. A view (the Qt window, the
// Win32 window) holds the editor and the buttons, hands the editor's text to the model and shows the
// status the model gives it.

#include "command_set.h"

#include <optional>
#include <string>
#include <vector>

class ConsoleModel;

// Where the window keeps its set and path between runs (QSettings, the registry, a test's map).
class CommandSetStore {
public:
    virtual ~CommandSetStore() = default;
    virtual std::string keptPath() const = 0;
    virtual std::string keptText() const = 0;
    virtual void keep(const std::string& path, const std::string& text) = 0;
    // The plot's series pattern, kept as the other settings are: a set's series waits may name its
    // series as velmora-cli's may name those of --series ("" for none).
    virtual std::string seriesPattern() const { return {}; }
};

class CommandSetView {
public:
    virtual ~CommandSetView() = default;
    // The status line changed; running says whether Stop can act.
    virtual void statusChanged(const std::string& status, bool running) = 0;
};

class CommandSetModel {
public:
    CommandSetModel(ConsoleModel& console, CommandSetStore& store, CommandSetView& view);

    // The set and path kept from the last run.
    std::string keptText() const { return m_store.keptText(); }
    const std::string& path() const { return m_path; }
    const std::string& status() const { return m_status; }

    // The whole set, or the step on line (counted from 0) alone. False, with the fault in the status,
    // when the text does not read as a set or holds no step.
    bool run(const std::string& text);
    bool runLine(const std::string& text, std::size_t line);
    void stop();
    // The window closes: its run ends and the set is kept.
    void close(const std::string& text);

    // What the console model tells its view about a run.
    void showProgress(const RunProgress& progress);
    void showFinished(const RunOutcome& outcome);

    // A set file's text (a byte order mark skipped), or nullopt with *message saying why, ready for a
    // message box. On success the path becomes the set's.
    std::optional<std::string> load(const std::string& path, std::string* message);
    bool save(const std::string& path, const std::string& text, std::string* message);

private:
    // Runs steps (the whole set, or one line of it), keeping whole as the window's set.
    bool start(const std::string& steps, const std::string& whole);
    void setStatus(std::string status, bool running);

    ConsoleModel& m_console;
    CommandSetStore& m_store;
    CommandSetView& m_view;
    std::vector<CommandStep> m_steps;
    std::string m_path;
    std::string m_status;
    bool m_running = false;
};
