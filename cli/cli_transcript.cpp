#include "cli_transcript.h"

#include "session_format.h"

#include <chrono>

TranscriptWriter::TranscriptWriter(std::FILE* out, std::FILE* log, bool withHex, TranscriptFormat format)
    : m_out(out), m_log(log), m_withHex(withHex), m_format(format)
{}

void TranscriptWriter::write(const SessionEvent& event)
{
    std::string line = m_format == TranscriptFormat::JsonLines ? FormatJsonLine(event, m_withHex)
                                                               : FormatTranscriptLine(event, m_withHex);
    line += '\n';
    // What the receive thread finds is flushed per chunk; the rest must show at once.
    const bool flushNow = event.kind != EventKind::FrameReceived && event.kind != EventKind::FrameDropped &&
                          event.kind != EventKind::BytesDiscarded;
    std::lock_guard lock(m_mutex);
    for (std::FILE* stream : {m_out, m_log}) {
        if (stream == nullptr)
            continue;
        std::fwrite(line.data(), 1, line.size(), stream);
        if (flushNow)
            std::fflush(stream);
    }
    if (flushNow)
        m_lastFlush = std::chrono::steady_clock::now();
    m_unflushed = !flushNow;
}

void TranscriptWriter::flush()
{
    std::lock_guard lock(m_mutex);
    if (!m_unflushed)
        return;
    for (std::FILE* stream : {m_out, m_log}) {
        if (stream != nullptr)
            std::fflush(stream);
    }
    m_unflushed = false;
    m_lastFlush = std::chrono::steady_clock::now();
}

void TranscriptWriter::flushIfDue()
{
    {
        std::lock_guard lock(m_mutex);
        if (std::chrono::steady_clock::now() - m_lastFlush < FLUSH_INTERVAL)
            return;
    }
    flush();
}
