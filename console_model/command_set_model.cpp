#include "command_set_model.h"

#include "console_model.h"
#include "ui_text.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::filesystem::path fromUtf8(const std::string& path)
{
    // The char8_t string makes the path be read as UTF-8; a plain string would be taken in the
    // system's code page on Windows.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

} // namespace

CommandSetModel::CommandSetModel(ConsoleModel& console, CommandSetStore& store, CommandSetView& view)
    : m_console(console), m_store(store), m_view(view), m_path(store.keptPath()),
      m_status(UiString(UiText::CommandsReady))
{}

bool CommandSetModel::run(const std::string& text)
{
    return start(text, text);
}

bool CommandSetModel::runLine(const std::string& text, std::size_t line)
{
    std::size_t begin = 0;
    for (std::size_t i = 0; i < line; ++i) {
        const std::size_t next = text.find('\n', begin);
        if (next == std::string::npos) {
            begin = text.size();
            break;
        }
        begin = next + 1;
    }
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos)
        end = text.size();
    // The line alone, behind empty lines, so messages still name its line in the file.
    return start(std::string(line, '\n') + text.substr(begin, end - begin), text);
}

bool CommandSetModel::start(const std::string& steps, const std::string& whole)
{
    std::string error;
    auto parsed = ParseCommandSet(steps, &error);
    if (!parsed) {
        setStatus(UiFormat(UiText::CommandsNotRun, {error}), false);
        return false;
    }
    if (parsed->empty()) {
        setStatus(UiString(UiText::CommandsNothingToRun), false);
        return false;
    }
    // The plot's series, as velmora-cli's --series: a pattern that gives none is the plot's to say.
    std::vector<SeriesPattern> series;
    if (const std::string pattern = m_store.seriesPattern(); !pattern.empty())
        if (auto compiled = ParseSeriesPattern(pattern, &error))
            series.push_back(std::move(*compiled));
    if (!CheckSeriesWaits(*parsed, series, &error)) {
        setStatus(UiFormat(UiText::CommandsNotRun, {error}), false);
        return false;
    }
    m_store.keep(m_path, whole);
    m_steps = std::move(*parsed);
    setStatus(UiString(UiText::CommandsRunning), true);
    m_console.runSteps(m_steps, std::move(series));
    return true;
}

void CommandSetModel::stop()
{
    m_console.stopRun();
}

void CommandSetModel::close(const std::string& text)
{
    m_console.stopRun();
    // Kept without being parsed, so a half-written set survives too.
    m_store.keep(m_path, text);
}

void CommandSetModel::showProgress(const RunProgress& progress)
{
    if (!m_console.running())
        return; // a report that arrives after the end
    // A step index outside the stored steps is shown as its number, counted from 1.
    const std::string step = progress.step < m_steps.size() ? m_steps[progress.step].label(progress.step)
                                                            : std::to_string(progress.step + 1);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(progress.elapsed.count()) / 1000.0);
    setStatus(UiFormat(UiText::CommandsProgress, {std::to_string(progress.step + 1), std::to_string(m_steps.size()),
                                                  step, std::to_string(progress.count), seconds}),
              true);
}

void CommandSetModel::showFinished(const RunOutcome& outcome)
{
    switch (outcome.result) {
    case RunOutcome::Result::Finished:
        setStatus(UiFormat(UiText::CommandsDone, {std::to_string(m_steps.size())}), false);
        break;
    case RunOutcome::Result::Stopped: setStatus(UiFormat(UiText::CommandsStopped, {outcome.message}), false); break;
    default: setStatus(UiFormat(UiText::CommandsFailed, {outcome.message}), false); break;
    }
}

std::optional<std::string> CommandSetModel::load(const std::string& path, std::string* message)
{
    std::ifstream file(fromUtf8(path), std::ios::binary);
    // Some systems let a directory be opened as a file, so that is checked separately.
    if (!file || std::filesystem::is_directory(fromUtf8(path))) {
        *message = UiFormat(UiText::CannotOpen, {path, UiString(UiText::CannotBeOpened)});
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        *message = UiFormat(UiText::CannotOpen, {path, UiString(UiText::CannotBeRead)});
        return std::nullopt;
    }
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    // Reached only after a full read, so a failed load leaves the path and the kept set as they
    // were.
    m_path = path;
    m_store.keep(m_path, text);
    return text;
}

bool CommandSetModel::save(const std::string& path, const std::string& text, std::string* message)
{
    std::ofstream file(fromUtf8(path), std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so the check comes after it and also catches a write
    // that fails only then, as on a full disk.
    file.close();
    if (!file) {
        *message = UiFormat(UiText::CannotSave, {path, UiString(UiText::CannotBeWritten)});
        return false;
    }
    m_path = path;
    m_store.keep(m_path, text);
    return true;
}

void CommandSetModel::setStatus(std::string status, bool running)
{
    m_status = std::move(status);
    m_running = running;
    m_view.statusChanged(m_status, running);
}
