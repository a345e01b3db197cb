/*
 * Turns the two byte streams of a relayed connection into one session record and writes that
 * record out, as a capture or as JSON lines by the path's ending. Each direction has a reassembler
 * of its own, whose observer puts frames and leftover bytes into the shared record; the record's
 * listener then writes the events to the file. A connection goes through connected, then
 * fromClient and fromDevice, then ended, which flushes. After the last one, close finishes the
 * file.
 */
#include "relay_recorder.h"

#include "session_format.h"

#include <cerrno>
#include <cstring>

std::unique_ptr<RelayRecorder> RelayRecorder::create(const std::string& path, std::string* error)
{
    std::unique_ptr<RelayRecorder> recorder(new RelayRecorder());
    recorder->m_path = path;
    if (path.ends_with(".pcap")) {
        recorder->m_capture = CaptureFile::create(path, error);
        if (!recorder->m_capture)
            return nullptr;
    } else if (path.ends_with(".jsonl")) {
        recorder->m_lines = std::fopen(path.c_str(), "w");
        if (recorder->m_lines == nullptr) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return nullptr;
        }
    } else {
        *error = "a recording is a capture (.pcap) or JSON lines (.jsonl), not '" + path + "'";
        return nullptr;
    }
    // The listener keeps a plain pointer because the unique_ptr is moved out to the caller. It
    // stays good: the object itself does not move, and it owns the record that calls the listener.
    RelayRecorder* self = recorder.get();
    self->m_record.addListener([self](const SessionEvent& event) {
        if (self->m_capture) {
            self->m_capture->add(event);
            return;
        }
        const std::string line = FormatJsonLine(event, true) + "\n";
        if (std::fwrite(line.data(), 1, line.size(), self->m_lines) != line.size())
            self->m_writeFailed = true;
    });
    for (FrameReassembler* side : {&self->m_client, &self->m_device}) {
        side->setSyncMode(SyncMode::Resynchronise);
        side->setDecodesText(false);
        side->setDiagnosticStream(nullptr);
    }
    self->m_client.setObserver(&self->m_clientSide);
    self->m_device.setObserver(&self->m_deviceSide);
    return recorder;
}

RelayRecorder::~RelayRecorder()
{
    std::string ignored;
    close(&ignored);
}

void RelayRecorder::connected(const std::string& device, const ConnectionEndpoints& endpoints)
{
    // Bytes left from the connection before must not join the first frame of this one.
    m_client.reset();
    m_device.reset();
    m_record.connectAttempt(device);
    m_record.connectResult(device, true, {}, endpoints);
}

void RelayRecorder::fromClient(std::span<const std::uint8_t> bytes)
{
    // ended reads and resets this same reassembler under the lock, so it may run on another thread
    // than the client's.
    std::lock_guard lock(m_clientMutex);
    m_client.FeedBytes(bytes.data(), static_cast<int>(bytes.size()));
}

void RelayRecorder::fromDevice(std::span<const std::uint8_t> bytes)
{
    m_deviceSide.chunkArrived();
    m_device.FeedBytes(bytes.data(), static_cast<int>(bytes.size()));
}

void RelayRecorder::ended(bool byDevice, bool reset)
{
    // Frames cut short by the end arrived all the same: each side keeps what it held.
    if (const auto held = m_device.held(); !held.empty())
        m_record.bytesDiscarded(held, DiscardReason::Truncated, EventTime::now());
    {
        std::lock_guard lock(m_clientMutex);
        if (const auto held = m_client.held(); !held.empty())
            m_record.bytesSent(held);
        m_client.reset();
    }
    m_device.reset();
    m_record.finish();
    if (byDevice)
        m_record.deviceClosed(LinkFailure::of(reset ? LinkError::Reset : LinkError::Closed));
    else
        m_record.connectionStopped(reset);
    // Each connection is on the disk once it ends: a relay that is killed loses only the one under way.
    m_record.finish();
    // A failed flush of JSON lines is only remembered here; close is what reports it.
    if (m_capture)
        m_capture->flush();
    else if (std::fflush(m_lines) != 0)
        m_writeFailed = true;
}

// With neither file open this returns true, so the destructor may call it after an explicit close,
// or after a create that failed before opening anything.
bool RelayRecorder::close(std::string* error)
{
    m_record.finish();
    if (m_capture) {
        const bool whole = m_capture->close(error);
        m_capture.reset();
        return whole;
    }
    if (m_lines == nullptr)
        return true;
    const bool whole = !m_writeFailed && std::fclose(m_lines) == 0;
    m_lines = nullptr;
    if (!whole)
        *error = "cannot write " + m_path + " whole";
    return whole;
}

void RelayRecorder::ClientSide::frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame)
{
    m_record.frameSent(frame);
}

void RelayRecorder::ClientSide::frameRejected(const FrameHeader&, std::span<const std::uint8_t> frame, std::uint32_t)
{
    // Not a frame the device would take: what the client put on the wire, as raw bytes.
    m_record.bytesSent(frame);
}

void RelayRecorder::ClientSide::bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason)
{
    m_record.bytesSent(bytes);
}
