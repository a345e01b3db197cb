#pragma once

// Puts what a reassembler finds into a session record, each stamped with the arrival of the chunk that
// carried it, so a reader that pauses between frames does not skew the times.

#include "frame_reassembler.h"
#include "session_record.h"

#include <algorithm>
#include <cstdint>

class RecordingObserver : public FrameObserver {
public:
    explicit RecordingObserver(SessionRecord& record) : m_record(record) {}

    // Call as each chunk arrives, before feeding it, with the time the system stamped on its newest
    // bytes (nanoseconds since the epoch; 0 for none: then it arrived now). The monotonic time is
    // taken back by as much as the stamp lies behind the wall clock, never before the last chunk's.
    void chunkArrived(std::int64_t systemStamp = 0)
    {
        EventTime arrival = EventTime::now();
        const std::int64_t behind = systemStamp > 0 ? arrival.wallMicroseconds * 1000 - systemStamp : 0;
        if (behind > 0) {
            arrival.wallMicroseconds = systemStamp / 1000;
            arrival.monotonicNanoseconds =
                std::max(arrival.monotonicNanoseconds - behind, m_arrival.monotonicNanoseconds);
        }
        m_arrival = arrival;
    }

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
