#pragma once

// The transcript of velmora-cli: the session record's events as they become final, one line each, to
// standard output and, if given, a log file. Lines of what the receive thread finds are flushed at most
// every FLUSH_INTERVAL (the session flushes on that beat too, so none waits longer), so a burst costs a
// few writes rather than one per frame or per chunk; every other line is flushed at once.

#include "frame_reassembler.h"
#include "session_record.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

enum class TranscriptFormat { Text, JsonLines };

// velmora-cli writes each event as it becomes final, so its record keeps only a short history.
inline constexpr std::size_t CLI_RECORD_CAPACITY = 256;
inline constexpr std::size_t CLI_RECEIVE_CHUNK = 16384;

class TranscriptWriter {
public:
    TranscriptWriter(std::FILE* out, std::FILE* log, bool withHex, TranscriptFormat format = TranscriptFormat::Text);

    // The record's listener: runs under the record's lock.
    void write(const SessionEvent& event);
    static constexpr std::chrono::milliseconds FLUSH_INTERVAL{20};

    // Pushes out what the lines since the last flush wrote.
    void flush();
    // The same, when the last flush is FLUSH_INTERVAL ago or more.
    void flushIfDue();

private:
    std::FILE* m_out;
    std::FILE* m_log;
    bool m_withHex;
    TranscriptFormat m_format;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_lastFlush;
    bool m_unflushed = false;
};
