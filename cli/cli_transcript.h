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
#include <span>
#include <string>

class Transcript {
public:
    Transcript(std::FILE* out, std::FILE* log, bool withHex);

    void sent(std::span<const std::uint8_t> frame);
    void received(std::span<const std::uint8_t> frame, std::u16string_view text);
    void badChecksum(const FrameHeader& header, std::uint32_t computed);
    void discarded(std::size_t count, DiscardReason reason);
    void note(const std::string& text);
    // Pushes out what the lines since the last flush wrote.
    void flush();

private:
    std::string timestamp();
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
// takes off, good or bad, and every run of bytes it discards.
class TranscribingReceiver : private FrameObserver {
public:
    explicit TranscribingReceiver(Transcript& transcript);

    // The link's data callback; user is a TranscribingReceiver*.
    static int onData(void* user, const std::uint8_t* bytes, int count);

private:
    void frameAccepted(const FrameHeader& header, std::span<const std::uint8_t> frame) override;
    void frameRejected(const FrameHeader& header, std::span<const std::uint8_t> frame, std::uint32_t computed) override;
    void bytesDiscarded(std::size_t count, DiscardReason reason) override;

    Transcript& m_transcript;
    FrameReassembler m_reassembler;
    // The good frame whose text the reassembler is about to hand over.
    std::span<const std::uint8_t> m_acceptedFrame;
};
