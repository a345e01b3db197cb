#include "cli_transcript.h"

#include "frame_text.h"
#include "hex_converters.h"

#include <ctime>

Transcript::Transcript(std::FILE* out, std::FILE* log, bool withHex) : m_out(out), m_log(log), m_withHex(withHex) {}

std::string Transcript::timestamp(std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::lock_guard lock(m_clockMutex);
    if (seconds != m_cachedSecond) {
        std::tm local{};
        localtime_r(&seconds, &local);
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour % 24, local.tm_min % 60, local.tm_sec % 61);
        m_cachedSecond = seconds;
        m_cachedTime = text;
    }
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(milliseconds % 1000));
    return m_cachedTime + fraction;
}

void Transcript::sent(std::span<const std::uint8_t> frame)
{
    const auto payload = frame.subspan(FRAME_HEADER_SIZE);
    std::string line = timestamp() + " > " + std::to_string(payload.size()) + " \"" + PrintableText(payload) + "\"";
    if (m_withHex)
        line += " | " + HexDump(frame);
    write(line);
}

void Transcript::received(std::span<const std::uint8_t> frame, std::u16string_view text)
{
    const std::size_t length = frame.size() - FRAME_HEADER_SIZE;
    std::string line = timestamp() + " < " + std::to_string(length) + " \"" + PrintableText(text) + "\"";
    if (m_withHex)
        line += " | " + HexDump(frame);
    write(line, false);
}

void Transcript::badChecksum(const FrameHeader& header, std::uint32_t computed)
{
    write(timestamp() + " ! dropped frame of " + std::to_string(header.length) +
              " bytes: " + describeBadChecksum(header.checksum, computed),
          false);
}

void Transcript::discarded(std::size_t count, DiscardReason reason, std::chrono::system_clock::time_point at)
{
    write(timestamp(at) + " ! discarded " + std::to_string(count) + " bytes: " + describe(reason), false);
}

void Transcript::note(const std::string& text)
{
    write(timestamp() + " ! " + text);
}

void Transcript::write(const std::string& line, bool flushNow)
{
    std::lock_guard lock(m_mutex);
    for (std::FILE* stream : {m_out, m_log}) {
        if (stream == nullptr)
            continue;
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
        if (flushNow)
            std::fflush(stream);
    }
}

void Transcript::flush()
{
    std::lock_guard lock(m_mutex);
    for (std::FILE* stream : {m_out, m_log}) {
        if (stream != nullptr)
            std::fflush(stream);
    }
}

TranscribingReceiver::TranscribingReceiver(Transcript& transcript, SyncMode syncMode) : m_transcript(transcript)
{
    m_reassembler.setObserver(this);
    m_reassembler.setSyncMode(syncMode);
    // NOTE: the reassembler reports a good frame to the observer, then hands its text to the sink.
    m_reassembler.setTextSink([this](std::u16string_view text) { m_transcript.received(m_acceptedFrame, text); });
}

int TranscribingReceiver::onData(void* user, const std::uint8_t* bytes, int count)
{
    auto* receiver = static_cast<TranscribingReceiver*>(user);
    receiver->m_reassembler.FeedBytes(bytes, count);
    receiver->m_transcript.flush();
    return 0;
}

void TranscribingReceiver::finish()
{
    writePendingDiscard();
    m_transcript.flush();
}

void TranscribingReceiver::frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame)
{
    writePendingDiscard();
    m_acceptedFrame = frame;
}

void TranscribingReceiver::frameRejected(const FrameHeader& header, std::span<const std::uint8_t>,
                                         std::uint32_t computed)
{
    writePendingDiscard();
    m_transcript.badChecksum(header, computed);
}

void TranscribingReceiver::bytesDiscarded(std::size_t count, DiscardReason reason)
{
    if (m_pendingDiscard && m_pendingDiscard->reason == reason) {
        m_pendingDiscard->count += count;
        return;
    }
    writePendingDiscard();
    m_pendingDiscard = DiscardRun{count, reason, std::chrono::system_clock::now()};
}

void TranscribingReceiver::writePendingDiscard()
{
    if (!m_pendingDiscard)
        return;
    m_transcript.discarded(m_pendingDiscard->count, m_pendingDiscard->reason, m_pendingDiscard->start);
    m_pendingDiscard.reset();
}
