#pragma once

// The transcript of velmora-cli: the session record's events as they become final, one line each, to
// standard output and, if given, a log file. Lines of frames received are flushed when the chunk that
// carried them is done, so a burst costs one write per chunk rather than per frame; every other line is
// flushed at once.

#include "frame_reassembler.h"
#include "session_receiver.h"
#include "session_record.h"

#include <cstdio>
#include <mutex>
#include <string>

enum class TranscriptFormat { Text, JsonLines };

class TranscriptWriter {
public:
    TranscriptWriter(std::FILE* out, std::FILE* log, bool withHex, TranscriptFormat format = TranscriptFormat::Text);

    // The record's listener: runs under the record's lock.
    void write(const SessionEvent& event);
    // Pushes out what the lines since the last flush wrote.
    void flush();

private:
    std::FILE* m_out;
    std::FILE* m_log;
    bool m_withHex;
    TranscriptFormat m_format;
    std::mutex m_mutex;
};

// Feeds received chunks to a reassembler (resynchronising unless told otherwise) whose findings go to
// the record, and flushes the transcript after each chunk.
class SessionReceiver {
public:
    SessionReceiver(SessionRecord& record, TranscriptWriter& writer, SyncMode syncMode = SyncMode::Resynchronise);

    // The link's data callback; user is a SessionReceiver*.
    static int onData(void* user, const std::uint8_t* bytes, int count);

private:
    SessionRecord& m_record;
    TranscriptWriter& m_writer;
    RecordingObserver m_observer;
    FrameReassembler m_reassembler;
};
