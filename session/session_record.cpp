#include "session_record.h"

#include <algorithm>
#include <cstring>

EventTime EventTime::now()
{
    using namespace std::chrono;
    return {duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(),
            duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()};
}

SessionEvent::SessionEvent(EventKind kind, EventTime time, std::span<const std::uint8_t> bytes)
    : time(time), kind(kind), m_size(static_cast<std::uint32_t>(bytes.size()))
{
    if (!bytes.empty()) {
        m_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
        std::memcpy(m_bytes.get(), bytes.data(), bytes.size());
    }
}

SessionEvent::SessionEvent(const SessionEvent& other)
    : sequence(other.sequence), time(other.time), kind(other.kind), reason(other.reason),
      receivedChecksum(other.receivedChecksum), computedChecksum(other.computedChecksum),
      replyMicroseconds(other.replyMicroseconds), count(other.count), m_size(other.m_size)
{
    if (m_size > 0) {
        m_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(m_size);
        std::memcpy(m_bytes.get(), other.m_bytes.get(), m_size);
    }
}

SessionEvent& SessionEvent::operator=(const SessionEvent& other)
{
    if (this != &other)
        *this = SessionEvent(other);
    return *this;
}

bool SessionEvent::isFrame() const
{
    switch (kind) {
    case EventKind::FrameSent:
    case EventKind::SendFailed:
    case EventKind::FrameReceived:
    case EventKind::FrameDropped: return m_size >= FRAME_HEADER_SIZE;
    default: return false;
    }
}

std::span<const std::uint8_t> SessionEvent::payload() const
{
    return isFrame() ? bytes().subspan(FRAME_HEADER_SIZE) : std::span<const std::uint8_t>{};
}

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

SessionRecord::SessionRecord(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 1)) {}

void SessionRecord::connectAttempt(std::string_view address)
{
    append(SessionEvent(EventKind::ConnectAttempt, EventTime::now(), bytesOf(address)));
}

void SessionRecord::connectResult(std::string_view address, bool connected)
{
    append(
        SessionEvent(connected ? EventKind::Connected : EventKind::ConnectFailed, EventTime::now(), bytesOf(address)));
}

void SessionRecord::frameSent(std::span<const std::uint8_t> frame)
{
    append(SessionEvent(EventKind::FrameSent, EventTime::now(), frame));
}

void SessionRecord::sendFailed(std::span<const std::uint8_t> frame)
{
    append(SessionEvent(EventKind::SendFailed, EventTime::now(), frame));
}

void SessionRecord::frameReceived(std::span<const std::uint8_t> frame, EventTime arrival)
{
    append(SessionEvent(EventKind::FrameReceived, arrival, frame));
}

void SessionRecord::frameDropped(std::span<const std::uint8_t> frame, std::uint32_t computedChecksum, EventTime arrival)
{
    SessionEvent event(EventKind::FrameDropped, arrival, frame);
    if (frame.size() >= FRAME_HEADER_SIZE)
        event.receivedChecksum = ReadLittleEndian32(frame.data() + FrameHeader::CHECKSUM_OFFSET);
    event.computedChecksum = computedChecksum;
    append(std::move(event));
}

void SessionRecord::bytesDiscarded(std::size_t count, DiscardReason reason, EventTime arrival)
{
    {
        std::lock_guard lock(m_mutex);
        m_stats.bytesDiscarded += count;
        if (m_discardPending) {
            SessionEvent& last = m_ring[slot(m_end - 1)];
            if (last.reason == reason) {
                last.count += count;
                return;
            }
        }
    }
    SessionEvent event(EventKind::BytesDiscarded, arrival);
    event.count = count;
    event.reason = reason;
    append(std::move(event));
}

void SessionRecord::urgentData()
{
    append(SessionEvent(EventKind::UrgentData, EventTime::now()));
}

void SessionRecord::deviceClosed()
{
    append(SessionEvent(EventKind::DeviceClosed, EventTime::now()));
}

void SessionRecord::connectionStopped()
{
    append(SessionEvent(EventKind::ConnectionStopped, EventTime::now()));
}

void SessionRecord::note(std::string_view text)
{
    append(SessionEvent(EventKind::Note, EventTime::now(), bytesOf(text)));
}

void SessionRecord::finish()
{
    std::lock_guard lock(m_mutex);
    notifyPending();
}

void SessionRecord::setListener(Listener listener)
{
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

void SessionRecord::append(SessionEvent event)
{
    std::lock_guard lock(m_mutex);
    notifyPending();
    switch (event.kind) {
    case EventKind::FrameSent:
        ++m_stats.framesSent;
        m_stats.bytesSent += event.bytes().size();
        m_lastSentNanoseconds = event.time.monotonicNanoseconds;
        break;
    case EventKind::FrameReceived:
        ++m_stats.framesReceived;
        m_stats.bytesReceived += event.bytes().size();
        if (m_lastSentNanoseconds) {
            const std::int64_t micros = (event.time.monotonicNanoseconds - *m_lastSentNanoseconds) / 1000;
            event.replyMicroseconds = static_cast<std::int32_t>(std::clamp<std::int64_t>(micros, 0, INT32_MAX));
            m_replies.push_back(event.replyMicroseconds);
            if (m_replies.size() > m_capacity)
                m_replies.pop_front();
        }
        break;
    case EventKind::FrameDropped: ++m_stats.framesDropped; break;
    default: break;
    }

    event.sequence = m_end;
    if (m_ring.size() < m_capacity) {
        m_ring.push_back(std::move(event));
    } else {
        m_ring[slot(m_end)] = std::move(event);
        ++m_first;
        ++m_dropped;
    }
    ++m_end;
    const SessionEvent& stored = m_ring[slot(m_end - 1)];
    m_discardPending = stored.kind == EventKind::BytesDiscarded;
    if (!m_discardPending && m_listener)
        m_listener(stored);
}

void SessionRecord::notifyPending()
{
    if (!m_discardPending)
        return;
    m_discardPending = false;
    if (m_listener && m_end > m_first)
        m_listener(m_ring[slot(m_end - 1)]);
}

std::uint64_t SessionRecord::firstSequence() const
{
    std::lock_guard lock(m_mutex);
    return m_first;
}

std::uint64_t SessionRecord::endSequence() const
{
    std::lock_guard lock(m_mutex);
    return m_end;
}

std::uint64_t SessionRecord::droppedCount() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

std::vector<SessionEvent> SessionRecord::events(std::uint64_t first, std::uint64_t end) const
{
    std::lock_guard lock(m_mutex);
    std::vector<SessionEvent> result;
    const std::uint64_t from = std::max(first, m_first);
    const std::uint64_t to = std::min(end, m_end);
    for (std::uint64_t sequence = from; sequence < to; ++sequence)
        result.push_back(m_ring[slot(sequence)]);
    return result;
}

bool SessionRecord::read(std::uint64_t sequence, const std::function<void(const SessionEvent&)>& reader) const
{
    std::lock_guard lock(m_mutex);
    if (sequence < m_first || sequence >= m_end)
        return false;
    reader(m_ring[slot(sequence)]);
    return true;
}

SessionStats SessionRecord::stats() const
{
    std::lock_guard lock(m_mutex);
    SessionStats stats = m_stats;
    if (!m_replies.empty()) {
        std::vector<std::int32_t> replies(m_replies.begin(), m_replies.end());
        const auto middle = replies.begin() + static_cast<std::ptrdiff_t>(replies.size() / 2);
        std::nth_element(replies.begin(), middle, replies.end());
        stats.medianReplyMicroseconds = *middle;
        stats.worstReplyMicroseconds = *std::max_element(m_replies.begin(), m_replies.end());
    }
    return stats;
}

void SessionRecord::clear()
{
    std::lock_guard lock(m_mutex);
    notifyPending();
    m_ring.clear();
    m_first = m_end;
    m_base = m_end;
    m_dropped = 0;
    m_stats = {};
    m_replies.clear();
    m_lastSentNanoseconds.reset();
}
