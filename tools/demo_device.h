#pragma once

// The demo device: what `velmora-device` runs. It answers each good frame from the console with reply
// frames (an echo, or what a script's rule gives), sends frames of its own on a schedule, misbehaves on
// cue, and reports every frame and every dropped byte.

#include "frame_reassembler.h"
#include "pattern.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What one rule may say: durations up to a day, and at most 4 MiB for one reply in all (every frame with
// its garbage and the longest payload the console takes).
inline constexpr long REPLY_MAX_DURATION_MILLISECONDS = 24L * 60 * 60 * 1000;
inline constexpr std::size_t REPLY_MAX_BYTES = 4u << 20;
inline constexpr std::size_t REPLY_MAX_GARBAGE = 1u << 20;

// What the device does on the wire, in order: the server carries these out.
struct DeviceAction {
    enum class Kind {
        Send,        // bytes
        Pause,       // duration, then go on
        Close,       // end the connection with a FIN
        Reset,       // end it with a RST
        StopReading, // never read from the connection again; it stays open
        Stall,       // neither read nor send for duration
        Restart,     // end every connection and stop listening for duration, then listen again
    };
    Kind kind = Kind::Send;
    std::vector<std::uint8_t> bytes;
    std::chrono::milliseconds duration{};
    std::string note; // reported when the action is carried out, so the report keeps the true order
};
using DeviceActions = std::vector<DeviceAction>;

// One part of a reply's text: literal bytes, a capture of the rule's pattern, or a value worked out
// when the rule fires.
struct ReplyPart {
    enum class Kind { Text, Capture, Count, Time, Command };
    Kind kind = Kind::Text;
    std::string text; // Text
    int capture = 0;  // Capture: 0 the whole match, 1 to 9 a group
};

// A rule's reply: its frames and its faults.
struct ReplyPlan {
    std::vector<std::vector<ReplyPart>> frames; // {then} separates them; empty for none at all
    std::chrono::milliseconds delay{};          // {delay MS}: before the first frame
    bool badChecksum = false;                   // {bad-checksum}
    std::size_t splitSize = 0;                  // {split N MS}: pieces of N bytes...
    std::chrono::milliseconds splitPause{};     // ...MS apart
    std::size_t garbage = 0;                    // {garbage N}: N bytes that are no frame before each
    bool maxLength = false;                     // {max-length}: payload padded to the most the console takes
    bool silent = false;                        // {none}: no frame at all
    std::optional<DeviceAction::Kind> after;    // {close} {reset} {stop-reading} {stall MS} {restart S}
    std::chrono::milliseconds stall{};
};

// Maps commands to replies. One rule a line; `#` starts a comment line:
//
//   MCU+ => OK\r\n                          the exact command
//   /^set (\w+)=(\d+)$/ => OK \1=\2\r\n     a pattern (PCRE2, UTF-8) searched in the command;
//                                           \0 is the whole match, \1 to \9 its groups
//   * => ERR\r\n                            any command no other rule takes
//   every 500ms => temp={count}\r\n         sent on its own while a client is connected (ms or s)
//   read => 1\r\n {next} 2\r\n              answered in turn on each connection, then the last again
//
// In the reply, the escapes velmora-cli writes (\r \n \t \\ \" \xNN) stand for the bytes they show,
// and words in braces are filled in or act: {count} (how often this rule fired on the connection),
// {time} (HH:MM:SS.mmm), {command} (the command), {then} (a further frame), {delay MS},
// {bad-checksum}, {split N MS}, {garbage N}, {max-length}, {close}, {reset}, {stop-reading}, {stall MS},
// {restart S} (a bare number is seconds here: a device's restart is counted in them), {none} (no reply
// frame at all), {next} (the reply after this one, each with its own words; the last one stays).
// Other text in braces is left as it is; \{ writes a brace. Exact rules are tried first, then the
// patterns in order, then *; commands without a rule are echoed.
class ReplyScript {
public:
    struct Rule {
        enum class Match { Exact, Pattern, Any, Every };
        Match match = Match::Exact;
        std::string command;               // Exact
        std::optional<Pattern> pattern;    // Pattern
        std::chrono::milliseconds every{}; // Every
        ReplyPlan plan;                    // the first reply
        std::vector<ReplyPlan> later;      // {next}: the replies after it, the last one again and again
        int line = 0;
        // The reply for the rule's count-th firing on a connection (from 1).
        const ReplyPlan& planFor(std::uint64_t count) const
        {
            if (count <= 1 || later.empty())
                return plan;
            return later[std::min<std::uint64_t>(count - 2, later.size() - 1)];
        }
    };

    // The parsed script, or nullopt with "LINE: message" for the first bad line.
    static std::optional<ReplyScript> parse(const std::string& text, std::string* error);

    // The rule that takes command and its match (for captures); nullptr for an echo.
    // A pattern that gives up (too many steps) takes nothing, and *gaveUp says so when given.
    const Rule* ruleFor(const std::string& command, PatternMatch* match, std::string* gaveUp = nullptr) const;
    const std::vector<Rule>& rules() const { return m_rules; }
    // The text of the first reply frame for command, without faults or counters (for simple checks).
    std::string replyTo(const std::string& command) const;

private:
    std::vector<Rule> m_rules;
    std::map<std::string, std::size_t> m_exact; // command -> rule index
};

// One connection's worth of device: feed it what the console sent, and it writes the report and says
// what to do. Each connection has its own session, so counters are per client.
class DeviceSession : private FrameObserver {
public:
    // report may be shared by several sessions: each report line is written with one call. prefix
    // starts each line (the connection's number when several are served at once).
    DeviceSession(const ReplyScript& script, std::FILE* report, std::string prefix = {});

    // What to do for the frames that the bytes completed.
    DeviceActions receive(const std::uint8_t* bytes, int count);
    // The unsolicited rules due at now (each at most once), and when the next is due.
    DeviceActions due(std::chrono::steady_clock::time_point now);
    std::optional<std::chrono::steady_clock::time_point> nextDue() const;
    // Notes what the server does to the connection.
    void reportAction(const DeviceAction& action);

private:
    void frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame) override;
    void frameRejected(const FrameHeader&, std::span<const std::uint8_t> frame,
                       std::uint32_t computedChecksum) override;
    void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason) override;
    void play(std::uint64_t count, const ReplyPlan& plan, const std::string& command, const PatternMatch* match);
    void report(const std::string& line);

    const ReplyScript& m_script;
    std::FILE* m_report;
    std::string m_prefix;
    FrameReassembler m_reassembler;
    DeviceActions m_actions;
    std::vector<std::uint64_t> m_counts;                          // per rule
    std::vector<std::chrono::steady_clock::time_point> m_nextDue; // per rule; for Every rules
    bool m_ended = false; // a rule closed, reset or stopped reading: later frames are not answered
};
