#include "cli_transcript.h"

#include <cerrno>
#include <cstring>

TranscriptWriter::TranscriptWriter(std::FILE* out, std::FILE* log, bool withHex, TranscriptFormat format,
                                   std::string logName)
    : m_withHex(withHex), m_format(format), m_shared(std::make_shared<Shared>())
{
    m_shared->out = out;
    m_shared->log = log;
    m_shared->logName = std::move(logName);
    m_thread = std::thread([shared = m_shared] { run(shared); });
}

TranscriptWriter::~TranscriptWriter()
{
    bool abandoned = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        abandoned = m_shared->abandoned;
    }
    m_shared->changed.notify_all();
    // A thread held up in a write that may never return is not waited for; it owns its share.
    if (abandoned)
        m_thread.detach();
    else
        m_thread.join();
}

void TranscriptWriter::write(const SessionEvent& event)
{
    std::unique_lock lock(m_shared->mutex);
    const auto room = [this] { return m_shared->queued.size() < QUEUE_LIMIT || m_shared->abandoned; };
    if (m_deadline == std::chrono::steady_clock::time_point::max())
        m_shared->changed.wait(lock, room);
    else if (!m_shared->changed.wait_until(lock, m_deadline, room))
        m_shared->abandoned = true;
    if (m_shared->abandoned) {
        ++m_shared->droppedLines;
        return;
    }
    // The writer needs waking only for the first line after it took the queue: in a burst the lines
    // gather while it writes, and the receive thread makes no wake-up call per frame.
    const bool wake = m_shared->queued.empty() && !m_shared->writing;
    // The line is formatted straight into the queue: no string per frame and no second copy. The writer
    // holds the lock only to take the queue, so it waits for no formatting.
    std::string& queued = m_shared->queued;
    if (m_format == TranscriptFormat::JsonLines) {
        queued += FormatJsonLine(event, m_withHex);
    } else {
        // Lines carry the time of day only: the date comes first and again whenever it changes.
        if (auto date = m_dater.lineBefore(event.time.wallMicroseconds)) {
            queued += *date;
            queued += '\n';
        }
        AppendTranscriptLine(queued, event, m_withHex);
    }
    queued += '\n';
    lock.unlock();
    if (wake)
        m_shared->changed.notify_all();
}

void TranscriptWriter::run(const std::shared_ptr<Shared>& shared)
{
    std::unique_lock lock(shared->mutex);
    // The text taken is written from here; its buffer goes back to the queue at the next swap, so a
    // stream of lines reuses two buffers instead of faulting in fresh pages for every batch.
    std::string text;
    for (;;) {
        shared->changed.wait(lock, [&] { return !shared->queued.empty() || shared->stopping; });
        if (shared->queued.empty())
            return;
        // The lines of a burst gather for a moment and go out in one write; meanwhile the writer counts
        // as busy, so the receive thread makes no wake-up call per line.
        shared->writing = true;
        shared->changed.wait_for(lock, GATHER_TIME, [&] { return shared->stopping; });
        text.clear();
        text.swap(shared->queued);
        shared->writing = true;
        lock.unlock();
        writeTo(*shared, shared->out, text, "standard output");
        writeTo(*shared, shared->log, text, shared->logName);
        lock.lock();
        shared->writing = false;
        shared->changed.notify_all();
    }
}

void TranscriptWriter::writeTo(Shared& shared, std::FILE* stream, const std::string& text, const std::string& name)
{
    if (stream == nullptr)
        return;
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    if (written && flushed)
        return;
    const int error = errno != 0 ? errno : EIO;
    std::lock_guard lock(shared.mutex);
    if (shared.failure.empty())
        shared.failure = "cannot write " + name + ": " + std::strerror(error);
}

bool TranscriptWriter::drain(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_shared->mutex);
    const auto done = [this] { return m_shared->queued.empty() && !m_shared->writing; };
    bool drained = true;
    if (deadline == std::chrono::steady_clock::time_point::max())
        m_shared->changed.wait(lock, done);
    else
        drained = m_shared->changed.wait_until(lock, deadline, done);
    if (!drained) {
        m_shared->abandoned = true;
        m_shared->changed.notify_all();
    }
    return drained;
}

std::string TranscriptWriter::failure() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->failure;
}

std::uint64_t TranscriptWriter::droppedLines() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->droppedLines;
}
