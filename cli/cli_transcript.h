#pragma once

// The transcript of velmora-cli: the session record's events as they become final, one line each, to
// standard output and, if given, a log file. The record's listener only gathers the line, and queues
// what it gathered once the record has told all it has (a chunk's frames at a time); a writer thread
// writes and flushes whatever is queued at once, so each line shows as soon as its event happened,
// whatever the program's main thread is waiting on. An output slower than the device slows the session
// down instead of failing it: once QUEUE_LIMIT bytes wait, the next line waits for room (and with it the
// receive thread, so the device's sends wait in TCP), until the run's deadline at the latest. A write
// that fails is kept and reported.

#include "series.h"
#include "session_format.h"
#include "session_record.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class TranscriptFormat { Text, JsonLines };

// velmora-cli writes each event as it becomes final, so its record keeps only a short history.
inline constexpr std::size_t CLI_RECORD_CAPACITY = 256;
// The bytes those events may hold, whatever a device sends.
inline constexpr std::size_t CLI_RECORD_BYTE_BUDGET = std::size_t{16} << 20;

class TranscriptWriter {
public:
    // logName names the log in messages.
    TranscriptWriter(std::FILE* out, std::FILE* log, bool withHex, TranscriptFormat format = TranscriptFormat::Text,
                     std::string logName = "the log");
    ~TranscriptWriter();
    TranscriptWriter(const TranscriptWriter&) = delete;
    TranscriptWriter& operator=(const TranscriptWriter&) = delete;

    // The record's listener: runs under the record's lock and gathers the event's line.
    // points: the series values the event gave, written into its JSON line as "series" (not in text).
    void write(const SessionEvent& event, std::span<const SeriesPoint> points = {});
    // The record's caughtUp: queues the lines gathered since the last call; waits while the queue is full.
    void handOn();
    // The latest a line waits for room; past it the output counts as held up and later lines are dropped.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }

    // Waits until everything queued is written, or until deadline. False when the output is still held
    // up then; the writer thread is left to its blocked write (the streams must then stay open), and later
    // lines are dropped.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // The first write that failed ("cannot write standard output: No space left on device"), empty when
    // none did.
    std::string failure() const;
    // The lines dropped because the output was held up past the deadline.
    std::uint64_t droppedLines() const;

    // The bytes that may wait for the writer; a line beyond them waits for room. One write of this
    // size is a few milliseconds, and a reader that keeps up never sees the limit.
    static constexpr std::size_t QUEUE_LIMIT = 4u << 20;
    // How long the writer lets lines gather before it writes them: short beside the 100 ms within
    // which a line must show, long enough that a burst costs a few writes.
    static constexpr std::chrono::milliseconds GATHER_TIME{5};
    // What the writer writes at once when lines come faster than that: big enough that a write costs
    // little per line, small enough to stay in the cache.
    static constexpr std::size_t WRITE_BATCH = 1u << 20;
    // Written buffers kept for reuse: a hand-on is a chunk's lines, so this covers a full queue of them.
    static constexpr std::size_t SPARE_BUFFERS = 64;

private:
    // What the writer thread shares with the writer; it lives as long as either, so a thread left to a
    // blocked write outlives the writer safely.
    struct Shared {
        std::FILE* out;
        std::FILE* log;
        std::string logName;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> queued; // each the lines of one hand-on
        std::size_t queuedBytes = 0;
        std::vector<std::string> spare; // written buffers, cleared, for the next lines
        bool writing = false;
        bool stopping = false;
        bool abandoned = false;
        std::uint64_t droppedLines = 0;
        std::string failure;
    };
    static void run(const std::shared_ptr<Shared>& shared);
    static void writeTo(Shared& shared, std::FILE* stream, const std::vector<std::string>& texts,
                        const std::string& name);

    bool m_withHex;
    TranscriptFormat m_format;
    TranscriptDater m_dater;
    std::string m_gathered; // lines heard and not yet queued
    std::uint64_t m_gatheredLines = 0;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};
