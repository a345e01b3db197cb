#pragma once

// A recorded conversation as the golden one (velmora-cli --against, Device.replay in Python). Its commands are sent
// again in their order (at their recorded pace, or each as soon as the last answer is in), and every answer is compared
// with the recorded one frame by frame: the payload's bytes, the checksum's verdict, how many frames,
// whether the device ended the connection after it, and the reply time within a tolerance. Frames the
// device sends on its own on a schedule are no part of any answer, here as in the recording.

#include "recorded_exchanges.h"
#include "session_record.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// How far a reply time may be from the recorded one: max(milliseconds, percent of the recorded time).
struct ReplyTolerance {
    bool off = false;
    double milliseconds = 2;
    double percent = 10;
    double allowedMilliseconds(double recorded) const;
};

// "2ms,10%", "5ms", "20%", "off" (a bare number is milliseconds); nullopt with *error otherwise.
std::optional<ReplyTolerance> ParseTolerance(const std::string& text, std::string* error);

struct ArrivedFrame {
    std::vector<std::uint8_t> payload;
    bool bad = false;
    std::int64_t replyMicroseconds = -1; // since the command went out
};

// What differs between the recorded answer and what arrived, a sentence each, naming the exchange's
// command, what was expected, what arrived and the first byte that differs. ended: how the device ended
// the connection after the answer (End::None while it stays open). Empty when they match.
std::vector<std::string> CompareAnswer(const RecordedExchange& recorded, const std::vector<ArrivedFrame>& arrived,
                                       RecordedAnswer::End ended, const ReplyTolerance& tolerance);

// The recording to replay, read whole before anything is connected (at most MAX_EXCHANGES exchanges).
struct GoldenConversation {
    static constexpr std::size_t MAX_EXCHANGES = 100000;
    std::vector<RecordedExchange> exchanges;
    RecordingSummary summary;
    std::uint64_t leftOut = 0; // exchanges past MAX_EXCHANGES

    // Whether a frame of this text is one of those the device sends on a schedule.
    bool scheduled(std::string_view text) const;
};
std::optional<GoldenConversation> LoadGoldenConversation(const std::string& path, const std::string& device,
                                                         std::string* error);

// How long to wait for an answer of the recorded one's frames before it counts as missing.
std::chrono::milliseconds AnswerWait(const RecordedExchange& recorded, const ReplyTolerance& tolerance);

struct ReplayOptions {
    bool recordedPace = true; // each command at its recorded time from its connection's first; else at once
    ReplyTolerance tolerance;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct ReplayOutcome {
    enum class Result { Done, SendFailed, ConnectFailed, Stopped };
    Result result = Result::Done;
    std::string message; // why a send or a connect failed
    std::uint64_t matched = 0, differed = 0;
    std::vector<std::string> differences;
    // "against NAME: 10 of 12 answers as recorded, 2 differ".
    std::string summary(const std::string& name, const GoldenConversation& golden) const;
};

// Plays a golden conversation over a connection whose record it listens to: the front end sends and
// connects (hooks), the replay paces, waits for each answer and compares it. Each difference goes to
// differs as it is found, and into the outcome.
class GoldenReplay {
public:
    struct Hooks {
        // Sends payload as one frame; false with *why when it did not go out.
        std::function<bool(std::span<const std::uint8_t> payload, std::string* why)> send;
        // A new connection for the recording's next one; false with *why when it cannot be made.
        std::function<bool(std::string* why)> reconnect;
        std::function<void(const std::string&)> differs;
    };

    GoldenReplay(const GoldenConversation& golden, SessionRecord& record);
    ~GoldenReplay();
    GoldenReplay(const GoldenReplay&) = delete;
    GoldenReplay& operator=(const GoldenReplay&) = delete;

    ReplayOutcome run(const ReplayOptions& options, const Hooks& hooks);
    // After settle (the device's time to say more, unless stopped): frames that came after the last
    // answer are more than recorded.
    void finish(ReplayOutcome* outcome, const Hooks& hooks,
                std::chrono::milliseconds settle = std::chrono::milliseconds(0));
    // Ends a run's waits at once (from any thread); the run returns Stopped.
    void stop();

private:
    void heard(const SessionEvent& event);
    // Frames that came after previous's answer was taken; false (and a difference) when there were any.
    bool noExtras(const RecordedExchange& previous, ReplayOutcome* outcome, const Hooks& hooks);
    void differ(const std::string& line, ReplayOutcome* outcome, const Hooks& hooks);

    const GoldenConversation& m_golden;
    SessionRecord& m_record;
    int m_listener = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ArrivedFrame> m_frames;
    std::optional<RecordedAnswer::End> m_ended;
    bool m_stopped = false;
};
