#pragma once

// Puts what a reassembler finds into a session record, each stamped with the arrival of the chunk that
// carried it, so a reader that pauses between frames does not skew the times.

#include "frame_reassembler.h"
#include "session_record.h"

class RecordingObserver : public FrameObserver {
public:
    explicit RecordingObserver(SessionRecord& record) : m_record(record) {}

    // Call as each chunk arrives, before feeding it.
    void chunkArrived() { m_arrival = EventTime::now(); }

    void frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame) override
    {
        m_record.frameReceived(frame, m_arrival);
    }
    void frameRejected(const FrameHeader&, std::span<const std::uint8_t> frame, std::uint32_t computed) override
    {
        m_record.frameDropped(frame, computed, m_arrival);
    }
    void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason) override
    {
        m_record.bytesDiscarded(bytes, reason, m_arrival);
    }

private:
    SessionRecord& m_record;
    EventTime m_arrival = EventTime::now();
};
