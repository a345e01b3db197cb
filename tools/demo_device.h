#pragma once

// The demo device: what `velmora-device` runs. It answers each good frame from the console with a reply
// frame (an echo, or the reply a script names) and reports every frame and every dropped byte.

#include "frame_reassembler.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Maps commands to replies. Script lines read `COMMAND => REPLY`; `* => REPLY` answers every command
// without a line of its own; `#` starts a comment line. In both halves the escapes velmora-cli writes
// (\r \n \t \\ \" \xNN) stand for the bytes they show. Commands without a reply are echoed.
class ReplyScript {
public:
    // The parsed script, or nullopt with "LINE: message" for the first bad line.
    static std::optional<ReplyScript> parse(const std::string& text, std::string* error);

    std::string replyTo(const std::string& command) const;

private:
    std::map<std::string, std::string> m_replies;
    std::optional<std::string> m_fallback;
};

// One connection's worth of device: feed it what the console sent, and it writes the report and the
// replies to send back.
class DeviceSession : private FrameObserver {
public:
    DeviceSession(const ReplyScript& script, std::FILE* report);

    // Returns the reply frames, in order, for the frames that the bytes completed.
    std::vector<std::uint8_t> receive(const std::uint8_t* bytes, int count);

private:
    void frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame) override;
    void frameRejected(const FrameHeader&, std::span<const std::uint8_t> frame,
                       std::uint32_t computedChecksum) override;
    void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason) override;

    const ReplyScript& m_script;
    std::FILE* m_report;
    FrameReassembler m_reassembler;
    std::vector<std::uint8_t> m_replies;
};
