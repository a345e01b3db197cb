/*
 * Collects a run's testcases in memory and turns them into one XML tree when write is called. The
 * newest entry of m_cases is the current testcase: beginCase and addSkipped append through
 * newCase, which closes the one before, and addLine and fail act on that last entry. Public
 * methods take m_mutex, which is not recursive, so they do not call one another, and the private
 * helpers expect it held. write also closes the open testcase, so it belongs at the end of the
 * run.
 */
#include "cli_junit.h"

#include "frame_text.h"
#include "utf8_codec.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// Text XML 1.0 can carry: the control bytes it cannot, and bytes that are no UTF-8, as transcripts show
// them.
std::string xmlText(const std::string& text)
{
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    bool plain = true;
    // The scan stops at the first code point that fails, and the whole text then goes through
    // PrintableText, not just the bad part. A carriage return fails as well: it is below 0x20 and
    // neither newline nor tab.
    for (std::size_t index = 0; plain && index < bytes.size();) {
        const auto codePoint = NextUtf8CodePoint(bytes, &index);
        plain = codePoint >= 0x20 || codePoint == '\n' || codePoint == '\t';
        plain = plain && codePoint != 0xFFFE && codePoint != 0xFFFF;
    }
    return plain ? text : PrintableText(bytes);
}

// Seconds with at most three decimals, as the schema's time type allows.
std::string seconds(std::chrono::steady_clock::duration duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
    return text;
}

// For 2003 transcript lines of one testcase, addLine keeps 2000 and counts 3, so the text ends
// with "... 3 more lines: see the transcript".
std::string linesOf(const std::vector<std::string>& lines, std::size_t leftOut)
{
    std::string text;
    for (const std::string& line : lines)
        text += xmlText(line) + "\n";
    if (leftOut > 0)
        text += "... " + std::to_string(leftOut) + " more lines: see the transcript\n";
    return text;
}

} // namespace

// Harmless to repeat: a testcase already ended keeps its time, so a skipped one stays at zero and
// write can call this whatever came last.
void JunitReport::endCurrent(std::chrono::steady_clock::time_point now)
{
    if (!m_cases.empty() && !m_cases.back().ended) {
        m_cases.back().took = now - m_cases.back().began;
        m_cases.back().ended = true;
    }
}

JunitReport::Case& JunitReport::newCase(std::string name)
{
    // One clock reading ends the old testcase and starts the new, so no time falls between the
    // two.
    const auto now = std::chrono::steady_clock::now();
    endCurrent(now);
    Case begun;
    begun.name = std::move(name);
    begun.began = now;
    return m_cases.emplace_back(std::move(begun));
}

void JunitReport::beginCase(std::string name)
{
    std::lock_guard lock(m_mutex);
    newCase(std::move(name));
}

void JunitReport::addLine(std::string line)
{
    std::lock_guard lock(m_mutex);
    // A skipped testcase is ended as soon as it is added, so lines that follow it go to the suite
    // until the next beginCase.
    if (m_cases.empty() || m_cases.back().ended) {
        if (m_suiteLines.size() < MAX_LINES_PER_CASE)
            m_suiteLines.push_back(std::move(line));
        return;
    }
    Case& current = m_cases.back();
    if (current.lines.size() < MAX_LINES_PER_CASE)
        current.lines.push_back(std::move(line));
    else
        ++current.linesLeftOut;
}

void JunitReport::fail(std::string message)
{
    std::lock_guard lock(m_mutex);
    if (m_cases.empty())
        return;
    // A second failure of the same testcase (an answer differing in two ways) is added to the first.
    std::optional<std::string>& failure = m_cases.back().failure;
    // Messages "a" and then "b" leave "a\nb" in one failure, so the testcase still counts once in
    // failures().
    failure = failure ? *failure + "\n" + message : std::move(message);
}

void JunitReport::addSkipped(std::string name, std::string message)
{
    std::lock_guard lock(m_mutex);
    Case& skipped = newCase(std::move(name));
    skipped.ended = true;
    skipped.skipped = std::move(message);
}

void JunitReport::addProperty(std::string name, std::string value)
{
    std::lock_guard lock(m_mutex);
    m_properties.emplace_back(std::move(name), std::move(value));
}

std::size_t JunitReport::tests() const
{
    std::lock_guard lock(m_mutex);
    return m_cases.size();
}

std::size_t JunitReport::failures() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_cases.begin(), m_cases.end(), [](const Case& c) { return c.failure.has_value(); }));
}

bool JunitReport::write(const std::string& path, const std::string& suite, std::string* error)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    endCurrent(now);
    std::size_t failures = 0;
    std::size_t skipped = 0;
    for (const Case& c : m_cases) {
        // A bool adds 1 or 0. The counting is repeated here because failures() would lock m_mutex
        // a second time.
        failures += c.failure.has_value();
        skipped += c.skipped.has_value();
    }
    char timestamp[32] = {};
    // The steady clock has no calendar date, so the start is also kept as wall time for the
    // timestamp; durations use the steady one, which clock changes do not move.
    const std::time_t began = std::chrono::system_clock::to_time_t(m_wallBegan);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &began);
#else
    localtime_r(&began, &local);
#endif
    std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", &local);

    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node suites = document.append_child("testsuites");
    pugi::xml_node node = suites.append_child("testsuite");
    const std::string total = std::to_string(m_cases.size());
    // pugixml copies the strings it is given, so the temporaries behind c_str() may end with the
    // statement.
    node.append_attribute("name") = xmlText(suite).c_str();
    node.append_attribute("tests") = total.c_str();
    node.append_attribute("failures") = std::to_string(failures).c_str();
    node.append_attribute("errors") = "0";
    node.append_attribute("skipped") = std::to_string(skipped).c_str();
    node.append_attribute("time") = seconds(now - m_began).c_str();
    node.append_attribute("timestamp") = timestamp;
    pugi::xml_node properties = node.append_child("properties");
    for (const auto& [name, value] : m_properties) {
        pugi::xml_node property = properties.append_child("property");
        property.append_attribute("name") = xmlText(name).c_str();
        property.append_attribute("value") = xmlText(value).c_str();
    }
    for (const Case& c : m_cases) {
        pugi::xml_node testcase = node.append_child("testcase");
        testcase.append_attribute("name") = xmlText(c.name).c_str();
        testcase.append_attribute("classname") = xmlText(suite).c_str();
        testcase.append_attribute("time") = seconds(c.took).c_str();
        if (c.failure) {
            pugi::xml_node failure = testcase.append_child("failure");
            failure.append_attribute("type") = "expectation";
            failure.append_attribute("message") = xmlText(*c.failure).c_str();
            failure.text() = xmlText(*c.failure).c_str();
        }
        if (c.skipped) {
            // This node hides the testsuite's node inside the block; the suite's system-out below
            // is appended to the outer one.
            pugi::xml_node node = testcase.append_child("skipped");
            node.append_attribute("message") = xmlText(*c.skipped).c_str();
        }
        if (!c.lines.empty())
            testcase.append_child("system-out").text() = linesOf(c.lines, c.linesLeftOut).c_str();
    }
    if (!m_suiteLines.empty())
        node.append_child("system-out").text() = linesOf(m_suiteLines, 0).c_str();
    if (!document.save_file(path.c_str(), "  ", pugi::format_default, pugi::encoding_utf8)) {
        *error = "cannot write the JUnit report " + path;
        return false;
    }
    return true;
}
