#pragma once

// The transcript of velmora-cli: one line per frame in either direction, and one per frame or byte run
// that the reassembler dropped, so the record shows everything the device sent. Lines go to standard
// output and, if given, a log file. A sent line is flushed at once; received lines are flushed when the
// chunk that carried them is done, so a burst costs one write per chunk rather than per frame and no
// line waits for the next arrival. The receive thread and the sending thread both write, so writing is
// serialised.

#include "frame.h"
#include "frame_reassembler.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <string>

class Transcript {
public:
    Transcript(std::FILE* out, std::FILE* log, bool withHex);

    void sent(std::span<const std::uint8_t> frame);
    void received(std::span<const std::uint8_t> frame, std::u16string_view text);
    void badChecksum(const FrameHeader& header, std::uint32_t computed);
    void discarded(std::size_t count, DiscardReason reason, std::chrono::system_clock::time_point at);
    void note(const std::string& text);
    // Pushes out what the lines since the last flush wrote.
    void flush();

private:
    std::string timestamp(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
    void write(const std::string& line, bool flushNow = true);

    std::FILE* m_out;
    std::FILE* m_log;
    bool m_withHex;
    std::mutex m_mutex;
    std::mutex m_clockMutex;
    // "HH:MM:SS" of the second formatted last, so a burst formats the local time once per second.
    std::time_t m_cachedSecond = -1;
    std::string m_cachedTime;
};

// Feeds received bytes to a reassembler (without the console's display pause) and writes every frame it
// takes off, good or bad, and every run of bytes it discards. A run of garbage that spans many reads is
// written as one line, with the time its first bytes arrived, once the next frame shows where it ends (or
// the session ends).
class TranscribingReceiver : private FrameObserver {
public:
    explicit TranscribingReceiver(Transcript& transcript, SyncMode syncMode = SyncMode::Resynchronise);

    // The link's data callback; user is a TranscribingReceiver*.
    static int onData(void* user, const std::uint8_t* bytes, int count);
    // Writes a run of discarded bytes still waiting for its end. Call once the receive thread has ended.
    void finish();

private:
    void frameAccepted(const FrameHeader& header, std::span<const std::uint8_t> frame) override;
    void frameRejected(const FrameHeader& header, std::span<const std::uint8_t> frame, std::uint32_t computed) override;
    void bytesDiscarded(std::size_t count, DiscardReason reason) override;

    void writePendingDiscard();

    struct DiscardRun {
        std::size_t count = 0;
        DiscardReason reason = DiscardReason::WrongMagic;
        std::chrono::system_clock::time_point start;
    };

    Transcript& m_transcript;
    FrameReassembler m_reassembler;
    std::optional<DiscardRun> m_pendingDiscard;
    // The good frame whose text the reassembler is about to hand over.
    std::span<const std::uint8_t> m_acceptedFrame;
};
