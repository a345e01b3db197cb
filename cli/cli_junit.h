#pragma once

// velmora-cli --junit FILE: the run as a JUnit XML report in the Ant/Jenkins dialect CI systems read. One
// testsuite a run; a testcase per set step, or per command with its expectation; a failure names the
// step and what arrived instead; each testcase's system-out holds the transcript lines of its time; the
// suite's properties name the device, its address and the reply times. pugixml writes and escapes the
// XML; device text that XML cannot carry (control bytes) is shown as transcripts show it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class JunitReport {
public:
    // A testcase's system-out keeps at most this many transcript lines, and says how many more there were.
    static constexpr std::size_t MAX_LINES_PER_CASE = 2000;

    // Begins a testcase; the one before ends now. Any thread.
    void beginCase(std::string name);
    // A transcript line of the current testcase (none before the first: those go to the suite's own).
    void addLine(std::string line);
    // The current testcase failed: message names the step and says what arrived. A second message is
    // added to the first.
    void fail(std::string message);
    // A testcase that did not run.
    void addSkipped(std::string name, std::string message);
    void addProperty(std::string name, std::string value);

    std::size_t tests() const;
    std::size_t failures() const;
    // Writes the report: suite is the testsuite's name. False with *error when the file cannot be
    // written whole.
    bool write(const std::string& path, const std::string& suite, std::string* error);

private:
    struct Case {
        std::string name;
        std::chrono::steady_clock::time_point began;
        std::chrono::steady_clock::duration took{};
        bool ended = false;
        std::optional<std::string> failure;
        std::optional<std::string> skipped;
        std::vector<std::string> lines;
        std::size_t linesLeftOut = 0;
    };
    void endCurrent(std::chrono::steady_clock::time_point now);
    // Ends the current testcase and begins another (m_mutex held).
    Case& newCase(std::string name);

    mutable std::mutex m_mutex;
    const std::chrono::steady_clock::time_point m_began = std::chrono::steady_clock::now();
    const std::chrono::system_clock::time_point m_wallBegan = std::chrono::system_clock::now();
    std::vector<Case> m_cases;
    std::vector<std::string> m_suiteLines; // lines before the first testcase (connecting)
    std::vector<std::pair<std::string, std::string>> m_properties;
};
