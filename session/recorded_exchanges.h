#pragma once

// A recorded conversation as its exchanges: each command the console sent, and the answer the device gave
// it (its frames, a wrong checksum, garbage before it, the connection closed or reset after it) with the
// time it took. What a script is learned from and what a run is compared with.
//
// A device answers in the order it is asked, so commands sent together before any answer came share out
// the frames that follow: each takes as many as it took when it was sent alone (one when the recording
// never shows it alone). Frames the device sends on its own at a steady pace belong to no answer: they
// are told apart first (a kind of frame, its digits aside, that comes at a steady interval whatever the
// console sent) and reported as scheduled. The recording is read three times for this, and what is held
// is bounded by the connections open at once, never by the file's size.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RecordedFrame {
    std::vector<std::uint8_t> payload;
    bool bad = false; // failed its checksum
    bool operator==(const RecordedFrame&) const = default;
};

struct RecordedAnswer {
    enum class End { None, Close, Reset }; // how the device ended the connection after it, if it did
    std::vector<RecordedFrame> frames;
    std::size_t garbage = 0; // bytes that were no frame, before the first frame
    End end = End::None;
    bool operator==(const RecordedAnswer&) const = default;
    std::size_t bytes() const;
};

struct RecordedExchange {
    std::uint32_t connection = 0;      // from 1
    std::string command;               // the payload up to its first zero byte, as rules match it
    std::vector<std::uint8_t> payload; // the command frame's whole payload
    std::int64_t sentMicroseconds = 0; // wall clock
    // From when the device could begin on the command (it was sent, and the answers asked before it were
    // out) to the first frame of its answer; -1 for an answer without frames.
    std::int64_t replyMicroseconds = -1;
    RecordedAnswer answer;
};

struct ScheduledFrames {
    std::string shape; // the frames' text with each run of digits as '#'
    std::int64_t periodMicroseconds = 0;
    std::vector<std::string> texts; // in order, on the first connection that sent them (at most 1000)
    std::uint64_t count = 0;
};

struct RecordingSummary {
    std::string device;
    std::uint32_t connections = 0;
    std::uint64_t commands = 0, replyFrames = 0;
    std::uint64_t badReplies = 0, garbageReplies = 0, closes = 0, resets = 0; // faults
    std::vector<ScheduledFrames> scheduled;
    // What was passed over, each with why and how often.
    std::map<std::string, std::uint64_t> skipped;
};

struct ExchangeOptions {
    std::string device; // ADDRESS[:PORT]: only the conversations with it; needed when there are several
};

// Calls each exchange in the order the commands were asked on their connection, as its answer becomes
// whole (connections that ran at once interleave), then returns what the recording held. Nullopt with
// *error saying what the recording holds and where when it is no recording, holds no frame of the
// protocol, or talks to several devices and none is named.
std::optional<RecordingSummary> ReadExchanges(const std::string& path, const ExchangeOptions& options,
                                              const std::function<void(const RecordedExchange&)>& exchange,
                                              std::string* error);

// A frame's text with every run of digits as '#': "temp=21" and "temp=22" are one kind of frame.
std::string FrameShape(std::string_view text);

// Up to a fixed number of values, then a fair sample of all (the same every run): an exact median for a
// small recording, a close one for a large recording, in fixed memory.
class ValueSample {
public:
    static constexpr std::size_t CAPACITY = 4096;
    void add(std::int64_t value);
    std::uint64_t count() const { return m_seen; }
    // The value at fraction (0.5: the median); 0 for none.
    std::int64_t at(double fraction) const;
    const std::vector<std::int64_t>& values() const { return m_values; }

private:
    std::vector<std::int64_t> m_values;
    std::uint64_t m_seen = 0;
    std::uint64_t m_state = 0x9E3779B97F4A7C15ULL;
};
