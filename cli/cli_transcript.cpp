#include "cli_transcript.h"

#include <charconv>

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

void TranscriptWriter::write(const SessionEvent& event, std::span<const SeriesPoint> points)
{
    // Formatted straight into the gathered lines, with no string per frame and no lock: the record calls
    // its listeners one at a time.
    if (m_format == TranscriptFormat::JsonLines) {
        m_gathered += FormatJsonLine(event, m_withHex);
        if (!points.empty()) {
            // Into the object: its closing brace goes after the series. Names are group names (letters,
            // digits, underscores), values the shortest text that reads back to them.
            m_gathered.pop_back();
            m_gathered += ",\"series\":{";
            for (std::size_t i = 0; i < points.size(); ++i) {
                char value[32];
                const auto end = std::to_chars(value, value + sizeof value, points[i].value).ptr;
                m_gathered += (i > 0 ? ",\"" : "\"") + points[i].series + "\":";
                m_gathered.append(value, end);
            }
            m_gathered += "}}";
        }
    } else {
        // Lines carry the time of day only: the date comes first and again whenever it changes.
        if (auto date = m_dater.lineBefore(event.time.wallMicroseconds)) {
            m_gathered += *date;
            m_gathered += '\n';
        }
        AppendTranscriptLine(m_gathered, event, m_withHex);
    }
    m_gathered += '\n';
    ++m_gatheredLines;
}

void TranscriptWriter::handOn()
{
    if (m_gatheredLines == 0)
        return;
    std::unique_lock lock(m_shared->mutex);
    const auto room = [this] { return m_shared->queuedBytes < QUEUE_LIMIT || m_shared->abandoned; };
    if (m_deadline == std::chrono::steady_clock::time_point::max())
        m_shared->changed.wait(lock, room);
    else if (!m_shared->changed.wait_until(lock, m_deadline, room))
        m_shared->abandoned = true;
    if (m_shared->abandoned) {
        m_shared->droppedLines += m_gatheredLines;
        m_gathered.clear();
    } else {
        // The writer needs waking only for the first lines after it took the queue: in a burst the lines
        // gather while it writes.
        const bool wake = m_shared->queued.empty() && !m_shared->writing;
        const std::size_t before = m_shared->queuedBytes;
        // The gathered lines join the queue as they are, not copied, and a buffer written already takes
        // their place: a stream of lines goes round a few buffers instead of faulting in fresh pages.
        m_shared->queuedBytes += m_gathered.size();
        m_shared->queued.push_back(std::move(m_gathered));
        m_gathered.clear();
        if (!m_shared->spare.empty()) {
            m_gathered.swap(m_shared->spare.back());
            m_shared->spare.pop_back();
        }
        // A batch's worth ends the writer's gathering early, so the buffers in use stay few.
        const bool batchFull = before < WRITE_BATCH && m_shared->queuedBytes >= WRITE_BATCH;
        lock.unlock();
        if (wake || batchFull)
            m_shared->changed.notify_all();
    }
    m_gatheredLines = 0;
}

void TranscriptWriter::run(const std::shared_ptr<Shared>& shared)
{
    std::unique_lock lock(shared->mutex);
    std::vector<std::string> texts;
    for (;;) {
        shared->changed.wait(lock, [&] { return !shared->queued.empty() || shared->stopping; });
        if (shared->queued.empty())
            return;
        // The lines of a burst gather for a moment and go out together; meanwhile the writer counts as
        // busy, so the receive thread makes no wake-up call per line.
        shared->writing = true;
        shared->changed.wait_for(lock, GATHER_TIME,
                                 [&] { return shared->stopping || shared->queuedBytes >= WRITE_BATCH; });
        texts.swap(shared->queued);
        shared->queuedBytes = 0;
        lock.unlock();
        writeTo(*shared, shared->out, texts, "standard output");
        writeTo(*shared, shared->log, texts, shared->logName);
        lock.lock();
        // The buffers go back for the next lines, as many as a full queue uses at most.
        for (std::string& text : texts) {
            if (shared->spare.size() >= SPARE_BUFFERS)
                break;
            text.clear();
            shared->spare.push_back(std::move(text));
        }
        texts.clear();
        shared->writing = false;
        shared->changed.notify_all();
    }
}

void TranscriptWriter::writeTo(Shared& shared, std::FILE* stream, const std::vector<std::string>& texts,
                               const std::string& name)
{
    if (stream == nullptr)
        return;
    errno = 0;
    bool written = true;
    for (const std::string& text : texts)
        written = written && std::fwrite(text.data(), 1, text.size(), stream) == text.size();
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
