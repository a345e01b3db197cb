#include "demo_device.h"

#include "frame_text.h"
#include "hex_converters.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace {

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<ReplyScript> ReplyScript::parse(const std::string& text, std::string* error)
{
    ReplyScript script;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string content = trim(line);
        if (content.empty() || content.front() == '#')
            continue;
        const auto arrow = content.find("=>");
        if (arrow == std::string::npos) {
            if (error != nullptr)
                *error = std::to_string(number) + ": expected COMMAND => REPLY";
            return std::nullopt;
        }
        const auto command = UnescapeText(trim(content.substr(0, arrow)));
        const auto reply = UnescapeText(trim(content.substr(arrow + 2)));
        if (!command || !reply) {
            if (error != nullptr)
                *error = std::to_string(number) + ": \\x needs two hex digits";
            return std::nullopt;
        }
        if (*command == "*")
            script.m_fallback = *reply;
        else
            script.m_replies[*command] = *reply;
    }
    return script;
}

std::string ReplyScript::replyTo(const std::string& command) const
{
    if (const auto found = m_replies.find(command); found != m_replies.end())
        return found->second;
    return m_fallback.value_or(command);
}

// Commands may be as long as the console and velmora-cli send; replies stay within what the console takes.
DeviceSession::DeviceSession(const ReplyScript& script, std::FILE* report)
    : m_script(script), m_report(report), m_reassembler({}, FRAME_BUFFER_SIZE)
{
    m_reassembler.setObserver(this);
}

std::vector<std::uint8_t> DeviceSession::receive(const std::uint8_t* bytes, int count)
{
    m_replies.clear();
    m_reassembler.FeedBytes(bytes, count);
    return std::move(m_replies);
}

void DeviceSession::frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame)
{
    const auto payload = frame.subspan(FRAME_HEADER_SIZE);
    std::fprintf(m_report, "< frame, %zu payload bytes: %s\n  text: \"%s\"\n", payload.size(), HexDump(frame).c_str(),
                 PrintableText(payload).c_str());

    const auto* end = static_cast<const std::uint8_t*>(std::memchr(payload.data(), 0, payload.size()));
    const std::string command(payload.begin(),
                              end != nullptr ? payload.begin() + (end - payload.data()) : payload.end());
    std::string reply = m_script.replyTo(command);
    if (reply.size() > static_cast<std::size_t>(FrameReassembler::MAX_PAYLOAD))
        reply.resize(static_cast<std::size_t>(FrameReassembler::MAX_PAYLOAD)); // the console could not take more
    std::vector<std::uint8_t> replyFrame(FRAME_HEADER_SIZE + reply.size());
    BuildFrame({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, replyFrame);
    m_replies.insert(m_replies.end(), replyFrame.begin(), replyFrame.end());
    std::fprintf(m_report, "> reply, %zu payload bytes: \"%s\"\n", reply.size(),
                 PrintableText({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}).c_str());
}

void DeviceSession::frameRejected(const FrameHeader& header, std::span<const std::uint8_t> frame,
                                  std::uint32_t computedChecksum)
{
    std::fprintf(m_report, "! dropped frame of %zu bytes: %s\n", frame.size() - FRAME_HEADER_SIZE,
                 describeBadChecksum(header.checksum, computedChecksum).c_str());
}

void DeviceSession::bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason)
{
    std::fprintf(m_report, "! discarded %zu bytes: %s\n", bytes.size(), describe(reason));
}
