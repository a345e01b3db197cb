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
{
    reset(kind, time, bytes);
}

SessionEvent::SessionEvent(const SessionEvent& other)
{
    reset(other.kind, other.time, other.bytes());
    sequence = other.sequence;
    reason = other.reason;
    receivedChecksum = other.receivedChecksum;
    computedChecksum = other.computedChecksum;
    replyMicroseconds = other.replyMicroseconds;
    count = other.count;
}

void SessionEvent::reset(EventKind newKind, EventTime newTime, std::span<const std::uint8_t> newBytes)
{
    kind = newKind;
    time = newTime;
    sequence = 0;
    reason = DiscardReason::WrongMagic;
    receivedChecksum = computedChecksum = 0;
    replyMicroseconds = -1;
    count = 0;
    if (newBytes.size() > m_capacity) {
        m_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(newBytes.size());
        m_capacity = static_cast<std::uint32_t>(newBytes.size());
    }
    m_size = static_cast<std::uint32_t>(newBytes.size());
    if (!newBytes.empty())
        std::memcpy(m_bytes.get(), newBytes.data(), newBytes.size());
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
    append(EventKind::ConnectAttempt, EventTime::now(), bytesOf(address), Extras{});
}

void SessionRecord::connectResult(std::string_view address, bool connected)
{
    append(connected ? EventKind::Connected : EventKind::ConnectFailed, EventTime::now(), bytesOf(address), Extras{});
}

void SessionRecord::frameSent(std::span<const std::uint8_t> frame)
{
    append(EventKind::FrameSent, EventTime::now(), frame, Extras{});
}

void SessionRecord::sendFailed(std::span<const std::uint8_t> frame)
{
    append(EventKind::SendFailed, EventTime::now(), frame, Extras{});
}

void SessionRecord::frameReceived(std::span<const std::uint8_t> frame, EventTime arrival)
{
    append(EventKind::FrameReceived, arrival, frame, Extras{});
}

void SessionRecord::frameDropped(std::span<const std::uint8_t> frame, std::uint32_t computedChecksum, EventTime arrival)
{
    Extras extras;
    if (frame.size() >= FRAME_HEADER_SIZE)
        extras.receivedChecksum = ReadLittleEndian32(frame.data() + FrameHeader::CHECKSUM_OFFSET);
    extras.computedChecksum = computedChecksum;
    append(EventKind::FrameDropped, arrival, frame, extras);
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
    Extras extras;
    extras.count = count;
    extras.reason = reason;
    append(EventKind::BytesDiscarded, arrival, {}, extras);
}

void SessionRecord::urgentData()
{
    append(EventKind::UrgentData, EventTime::now(), {}, Extras{});
}

void SessionRecord::deviceClosed()
{
    append(EventKind::DeviceClosed, EventTime::now(), {}, Extras{});
}

void SessionRecord::connectionStopped()
{
    append(EventKind::ConnectionStopped, EventTime::now(), {}, Extras{});
}

void SessionRecord::note(std::string_view text)
{
    append(EventKind::Note, EventTime::now(), bytesOf(text), Extras{});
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

void SessionRecord::append(EventKind kind, EventTime time, std::span<const std::uint8_t> bytes, const Extras& extras)
{
    std::lock_guard lock(m_mutex);
    notifyPending();
    SessionEvent* event = nullptr;
    if (m_ring.size() < m_capacity) {
        // Grown by hand so a full ring holds exactly its capacity, not the next power of two.
        if (m_ring.size() == m_ring.capacity())
            m_ring.reserve(std::min(m_capacity, std::max<std::size_t>(1024, m_ring.size() * 2)));
        event = &m_ring.emplace_back(kind, time, bytes);
    } else {
        event = &m_ring[slot(m_end)];
        event->reset(kind, time, bytes);
        ++m_first;
        ++m_dropped;
    }
    event->sequence = m_end++;
    event->reason = extras.reason;
    event->receivedChecksum = extras.receivedChecksum;
    event->computedChecksum = extras.computedChecksum;
    event->count = extras.count;

    switch (kind) {
    case EventKind::FrameSent:
        ++m_stats.framesSent;
        m_stats.bytesSent += bytes.size();
        m_lastSentNanoseconds = time.monotonicNanoseconds;
        break;
    case EventKind::FrameReceived:
        ++m_stats.framesReceived;
        m_stats.bytesReceived += bytes.size();
        if (m_lastSentNanoseconds) {
            const std::int64_t micros = (time.monotonicNanoseconds - *m_lastSentNanoseconds) / 1000;
            event->replyMicroseconds = static_cast<std::int32_t>(std::clamp<std::int64_t>(micros, 0, INT32_MAX));
            m_replies.push_back(event->replyMicroseconds);
            if (m_replies.size() > m_capacity)
                m_replies.pop_front();
        }
        break;
    case EventKind::FrameDropped: ++m_stats.framesDropped; break;
    default: break;
    }

    m_discardPending = kind == EventKind::BytesDiscarded;
    if (!m_discardPending && m_listener)
        m_listener(*event);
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
