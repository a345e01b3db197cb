#pragma once

// velmora-cli --against: a recorded conversation as the golden one. Its commands are sent again in their
// order (at their recorded pace, or each as soon as the last answer is in), and every answer is compared
// with the recorded one frame by frame: the payload's bytes, the checksum's verdict, how many frames,
// whether the device ended the connection after it, and the reply time within a tolerance. Frames the
// device sends on its own on a schedule are no part of any answer, here as in the recording.

#include "recorded_exchanges.h"

#include <chrono>
#include <cstdint>
#include <optional>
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
