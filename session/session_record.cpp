/*
 * Keeps a session's events in a ring limited by count and by bytes, and hands each to the
 * listeners in order once it is final. The reporting methods fill an Extras and go through append,
 * which stores the event, counts it, trims the ring and delivers; only bytes that join a run of
 * discarded bytes bypass it. Numbers from m_first up to m_end are held, and m_told is the next one
 * the listeners hear. A send between beginSend and endSend and a run of discarded bytes at the end
 * are still open and hold delivery back. Listeners run with m_mutex held, so a slow one delays
 * writers and readers.
 */
#include "session_record.h"

#include <algorithm>
#include <cstring>

// The wall clock is for showing and the steady clock for intervals, so a reply time does not jump
// when the system time is set.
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

// reset comes first because it clears the other fields and drops the details. It allocates for the
// bytes held, so the source's spare room is not copied.
SessionEvent::SessionEvent(const SessionEvent& other)
{
    reset(other.kind, other.time, other.bytes());
    sequence = other.sequence;
    reason = other.reason;
    replyMicroseconds = other.replyMicroseconds;
    count = other.count;
    pending = other.pending;
    resetByConsole = other.resetByConsole;
    if (other.m_details) {
        setFailure(other.m_details->failure);
        setChecksums(other.m_details->receivedChecksum, other.m_details->computedChecksum);
        setEndpoints(other.endpoints());
    }
}

// Failure, checksums and endpoints live in a block made on first use, so an event without them
// costs only a pointer.
SessionEvent::Details& SessionEvent::details()
{
    if (!m_details)
        m_details = std::make_unique<Details>();
    return *m_details;
}

// The shared empty value lets this return a reference even without details. A reference into the
// details ends with the next reset or release.
const LinkFailure& SessionEvent::failure() const
{
    static const LinkFailure none;
    return m_details ? m_details->failure : none;
}

// An empty failure is stored only when a block exists already: an old value is overwritten, but
// nothing is allocated just to hold "none".
void SessionEvent::setFailure(const LinkFailure& failure)
{
    if (failure || m_details)
        details().failure = failure;
}

void SessionEvent::setChecksums(std::uint32_t received, std::uint32_t computed)
{
    if (received != 0 || computed != 0 || m_details) {
        details().receivedChecksum = received;
        details().computedChecksum = computed;
    }
}

const ConnectionEndpoints& SessionEvent::endpoints() const
{
    static const ConnectionEndpoints unknown;
    return m_details && m_details->endpoints ? *m_details->endpoints : unknown;
}

// Endpoints have an allocation of their own inside the details, as only known ones are kept.
// Unknown ones clear what was there.
void SessionEvent::setEndpoints(const ConnectionEndpoints& endpoints)
{
    if (endpoints.known())
        details().endpoints = std::make_unique<ConnectionEndpoints>(endpoints);
    else if (m_details)
        m_details->endpoints.reset();
}

// Makes the event as good as new while reusing its buffer where that fits. The new bytes must not
// lie in this event's own buffer, which may be freed before they are copied.
void SessionEvent::reset(EventKind newKind, EventTime newTime, std::span<const std::uint8_t> newBytes)
{
    kind = newKind;
    time = newTime;
    sequence = 0;
    // Only a filler: the reason means something for BytesDiscarded alone.
    reason = DiscardReason::WrongMagic;
    replyMicroseconds = -1;
    count = 0;
    pending = false;
    resetByConsole = false;
    m_details.reset();
    // A slot reused after a long run of discarded bytes gives its large buffer back.
    const bool oversized = m_capacity > 2 * FRAME_BUFFER_SIZE && newBytes.size() < m_capacity / 4;
    // The new buffer is left uninitialized, since the copy below fills all of it.
    if (newBytes.size() > m_capacity || oversized) {
        m_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(newBytes.size());
        m_capacity = static_cast<std::uint32_t>(newBytes.size());
    }
    // Size and capacity are kept in 32 bits, so an event has to stay below 4 GiB.
    m_size = static_cast<std::uint32_t>(newBytes.size());
    if (!newBytes.empty())
        std::memcpy(m_bytes.get(), newBytes.data(), newBytes.size());
}

void SessionEvent::appendBytes(std::span<const std::uint8_t> more)
{
    if (more.empty())
        return;
    const std::size_t size = m_size + more.size();
    if (size > m_capacity) {
        // Growing to at least double keeps a run that arrives in small chunks from being copied
        // for each of them: with 100 bytes in a buffer of 100, adding 10 makes room for 200.
        const std::size_t capacity = std::max(size, static_cast<std::size_t>(m_capacity) * 2);
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        // An event without bytes may have no buffer, and memcpy does not accept a null pointer
        // even for a length of 0.
        if (m_size > 0)
            std::memcpy(grown.get(), m_bytes.get(), m_size);
        m_bytes = std::move(grown);
        m_capacity = static_cast<std::uint32_t>(capacity);
    }
    std::memcpy(m_bytes.get() + m_size, more.data(), more.size());
    m_size = static_cast<std::uint32_t>(size);
}

// Frees the memory but leaves kind, time and sequence as they were. The event stays usable: the
// next reset allocates again.
void SessionEvent::release()
{
    m_bytes.reset();
    m_details.reset();
    m_size = 0;
    m_capacity = 0;
}

SessionEvent& SessionEvent::operator=(const SessionEvent& other)
{
    // The copy is complete before it is moved in, so this event is unchanged if an allocation
    // throws.
    if (this != &other)
        *this = SessionEvent(other);
    return *this;
}

bool SessionEvent::isFrame() const
{
    // payload cuts the header off only when this is true; subspan with an offset beyond the bytes
    // would be undefined.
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

std::string_view SessionEvent::payloadText() const
{
    const auto whole = payload();
    const std::string_view text{reinterpret_cast<const char*>(whole.data()), whole.size()};
    // Without a zero byte find returns npos, and substr then takes the whole text. The view points
    // into the event's bytes and lasts no longer than they do.
    return text.substr(0, text.find('\0'));
}

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

// A capacity of 0 becomes 1, as append needs a slot to write to.
SessionRecord::SessionRecord(std::size_t capacity, std::size_t byteBudget)
    : m_capacity(std::max<std::size_t>(capacity, 1)), m_byteBudget(byteBudget)
{
    // Address space only until events arrive: the ring is never moved while it fills, which would
    // copy every event held so far with the lock taken.
    m_ring.reserve(m_capacity);
}

void SessionRecord::connectAttempt(std::string_view address)
{
    append(EventKind::ConnectAttempt, EventTime::now(), bytesOf(address), Extras{});
}

void SessionRecord::connectResult(std::string_view address, bool connected, const LinkFailure& failure,
                                  const ConnectionEndpoints& endpoints)
{
    Extras extras;
    extras.failure = failure;
    extras.endpoints = endpoints;
    append(connected ? EventKind::Connected : EventKind::ConnectFailed, EventTime::now(), bytesOf(address), extras);
}

void SessionRecord::frameSent(std::span<const std::uint8_t> frame)
{
    append(EventKind::FrameSent, EventTime::now(), frame, Extras{});
}

void SessionRecord::sendFailed(std::span<const std::uint8_t> frame, const LinkFailure& failure)
{
    Extras extras;
    extras.failure = failure;
    append(EventKind::SendFailed, EventTime::now(), frame, extras);
}

// Stores the frame as sent before it is known to be, so a reply that arrives before endSend comes
// after its command and is timed from the start of the send. The ticket is the event's sequence
// number. Until endSend gets it, the event is not counted, and neither it nor later events reach
// the listeners, unless the ring has to let them go.
std::uint64_t SessionRecord::beginSend(std::span<const std::uint8_t> frame)
{
    Extras extras;
    extras.pending = true;
    return append(EventKind::FrameSent, EventTime::now(), frame, extras);
}

void SessionRecord::endSend(std::uint64_t ticket, const LinkFailure& failure)
{
    std::lock_guard lock(m_mutex);
    bumpVersion();
    const auto pending = std::find(m_pendingSends.begin(), m_pendingSends.end(), ticket);
    // The ticket is unknown when clear has run since beginSend, or when the send was ended
    // already.
    if (pending == m_pendingSends.end())
        return;
    m_pendingSends.erase(pending);
    // append moved the last-sent time on when the send began. After a failure with no other send
    // under way, it goes back to what it was before the first of the overlapping sends.
    if (failure && m_pendingSends.empty())
        m_lastSentNanoseconds = m_sentBeforePending;
    // The ring may have let the event go meanwhile; its counters still count.
    if (ticket >= m_first) {
        // The kind has to change before count runs, so that a failed send is not counted as a
        // frame sent.
        SessionEvent& event = m_ring[slot(ticket)];
        event.pending = false;
        if (failure) {
            event.kind = EventKind::SendFailed;
            event.setFailure(failure);
        }
        count(event);
    } else if (!failure) {
        ++m_stats.framesSent;
    }
    // Events that waited behind this send can now be heard, up to the next open one.
    deliver();
}

void SessionRecord::frameReceived(std::span<const std::uint8_t> frame, EventTime arrival)
{
    append(EventKind::FrameReceived, arrival, frame, Extras{});
}

void SessionRecord::frameDropped(std::span<const std::uint8_t> frame, std::uint32_t computedChecksum, EventTime arrival)
{
    Extras extras;
    // A frame too short to hold a header has no checksum to read; the received one then stays at
    // the value Extras starts with.
    if (frame.size() >= FRAME_HEADER_SIZE)
        extras.receivedChecksum = ReadLittleEndian32(frame.data() + FrameHeader::CHECKSUM_OFFSET);
    extras.computedChecksum = computedChecksum;
    append(EventKind::FrameDropped, arrival, frame, extras);
}

void SessionRecord::bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason, EventTime arrival)
{
    if (bytes.empty())
        return;
    {
        std::lock_guard lock(m_mutex);
        // While this is set, the newest event is a run that no listener has been told of, so it
        // may still grow.
        if (m_discardPending) {
            SessionEvent& last = m_ring[slot(m_end - 1)];
            // A different reason or a run that would pass MAX_DISCARD_RUN starts a new event. A
            // joined chunk does not change the time: the run keeps the arrival of its first bytes.
            if (last.reason == reason && last.bytes().size() + bytes.size() <= MAX_DISCARD_RUN) {
                // count saw only the first chunk of the run, so what is added later has to be
                // counted here.
                m_stats.bytesDiscarded += bytes.size();
                last.count += bytes.size();
                last.appendBytes(bytes);
                m_bytesHeld += bytes.size();
                // The run itself cannot go here, since trimming leaves the newest event.
                trimToBudget();
                bumpVersion();
                return;
            }
        }
    }
    Extras extras;
    extras.count = bytes.size();
    extras.reason = reason;
    append(EventKind::BytesDiscarded, arrival, bytes, extras);
}

void SessionRecord::bytesSent(std::span<const std::uint8_t> bytes, const LinkFailure& failure)
{
    Extras extras;
    extras.failure = failure;
    append(EventKind::BytesSent, EventTime::now(), bytes, extras);
}

void SessionRecord::urgentData()
{
    append(EventKind::UrgentData, EventTime::now(), {}, Extras{});
}

void SessionRecord::deviceClosed(const LinkFailure& reason, bool resetByConsole)
{
    Extras extras;
    extras.failure = reason;
    extras.resetByConsole = resetByConsole;
    append(EventKind::DeviceClosed, EventTime::now(), {}, extras);
}

void SessionRecord::connectionStopped(bool resetByConsole)
{
    Extras extras;
    extras.resetByConsole = resetByConsole;
    append(EventKind::ConnectionStopped, EventTime::now(), {}, extras);
}

void SessionRecord::note(std::string_view text)
{
    append(EventKind::Note, EventTime::now(), bytesOf(text), Extras{});
}

// Keeps the event's own time and reply time but gives it a new sequence number. A reply time of 0
// or more is taken over by count, while -1 lets count measure one from the restored times.
void SessionRecord::restore(const SessionEvent& event)
{
    Extras extras;
    extras.reason = event.reason;
    extras.receivedChecksum = event.receivedChecksum();
    extras.computedChecksum = event.computedChecksum();
    extras.count = event.count;
    extras.failure = event.failure();
    extras.resetByConsole = event.resetByConsole;
    extras.endpoints = event.endpoints();
    extras.replyMicroseconds = event.replyMicroseconds;
    append(event.kind, event.time, event.bytes(), extras);
}

// Closes a run of discarded bytes that nothing followed, so the listeners hear it. A send still
// under way goes on holding back what comes after it.
void SessionRecord::finish()
{
    std::lock_guard lock(m_mutex);
    m_discardPending = false;
    deliver();
}

// m_told is shared by all listeners, so a new one hears only what has not been delivered yet, not
// the events already told. Ids count up and are not given out again.
int SessionRecord::addListener(Listener listener, CaughtUp caughtUp)
{
    std::lock_guard lock(m_mutex);
    m_listeners.push_back({m_nextListener, std::move(listener), std::move(caughtUp)});
    return m_nextListener++;
}

// Listeners are called with this lock held, so a call running on another thread is over before the
// entry goes.
void SessionRecord::removeListener(int id)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.id == id; });
}

// Holds back only the caughtUp calls: events are still told one by one, and endBurst then calls
// caughtUp once for all of them.
void SessionRecord::beginBurst()
{
    std::lock_guard lock(m_mutex);
    m_inBurst = true;
}

void SessionRecord::endBurst()
{
    std::lock_guard lock(m_mutex);
    m_inBurst = false;
    catchUp();
}

std::uint64_t SessionRecord::append(EventKind kind, EventTime time, std::span<const std::uint8_t> bytes,
                                    const Extras& extras)
{
    // While the ring grows, each new event's bytes are allocated and copied before the lock is taken, so
    // a reader (the traffic window painting) does not wait on the allocator and the page faults behind it.
    std::optional<SessionEvent> fresh;
    // Read without the lock, this is only a hint, and the ring's size below decides. If the ring
    // filled meanwhile, fresh is not used; if clear emptied it, the event is built under the lock.
    if (!m_full.load(std::memory_order_relaxed))
        fresh.emplace(kind, time, bytes);
    std::lock_guard lock(m_mutex);
    bumpVersion();
    // Whatever comes next ends a run of discarded bytes.
    m_discardPending = false;
    SessionEvent* event = nullptr;
    // The ring only grows until it has m_capacity slots. From then on slots are reused in turn,
    // with their buffers.
    if (m_ring.size() < m_capacity) {
        event = fresh ? &m_ring.emplace_back(std::move(*fresh)) : &m_ring.emplace_back(kind, time, bytes);
        m_full = m_ring.size() == m_capacity;
    } else {
        event = &m_ring[slot(m_end)];
        // The slot holds the oldest event unless the byte budget let that go already. It goes; listeners
        // hear it first if they have not yet, even a send under way.
        if (m_end - m_first == m_capacity) {
            while (m_told <= m_first) {
                tell(m_ring[slot(m_told)]);
                ++m_told;
            }
            m_bytesHeld -= event->bytes().size();
            ++m_first;
            ++m_dropped;
        }
        // Only now may the old content go: the listeners have heard it and its size has been taken
        // off m_bytesHeld.
        event->reset(kind, time, bytes);
    }
    m_bytesHeld += bytes.size();
    // The event gets the old value of m_end, which then stands one past it.
    event->sequence = m_end++;
    event->reason = extras.reason;
    event->count = extras.count;
    event->pending = extras.pending;
    event->resetByConsole = extras.resetByConsole;
    event->setFailure(extras.failure);
    event->setChecksums(extras.receivedChecksum, extras.computedChecksum);
    event->setEndpoints(extras.endpoints);

    if (kind == EventKind::ConnectAttempt) {
        // A reply belongs to a command sent on the same connection: a new one starts without any.
        m_lastSentNanoseconds.reset();
        m_sentBeforePending.reset();
    }
    if (event->pending) {
        // The send's time is when it began: a reply is timed from there.
        if (m_pendingSends.empty())
            m_sentBeforePending = m_lastSentNanoseconds;
        m_pendingSends.push_back(event->sequence);
        m_lastSentNanoseconds = time.monotonicNanoseconds;
    } else {
        // A given reply time is kept for received frames only; -1 asks count to work it out. A
        // pending send skips count, and endSend runs it when the outcome is known.
        event->replyMicroseconds = kind == EventKind::FrameReceived ? extras.replyMicroseconds : -1;
        count(*event);
    }
    // Has to be set before deliver, which would otherwise tell the run while it can still grow.
    m_discardPending = kind == EventKind::BytesDiscarded;
    const std::uint64_t sequence = event->sequence;
    // Trimming tells the events it removes, and deliver goes on from there, so the order holds and
    // none is told twice.
    trimToBudget();
    deliver();
    return sequence;
}

// Lets the oldest events go until the bytes fit, but keeps the newest even when it alone exceeds
// the budget. With a budget of 100 and events of 60, 30 and 40 bytes, the first goes and 70
// remain.
void SessionRecord::trimToBudget()
{
    while (m_bytesHeld > m_byteBudget && m_end - m_first > 1) {
        // Listeners hear an event before it goes, as when the count lets it go.
        while (m_told <= m_first) {
            tell(m_ring[slot(m_told)]);
            ++m_told;
        }
        SessionEvent& oldest = m_ring[slot(m_first)];
        m_bytesHeld -= oldest.bytes().size();
        // The slot stays in the ring until its turn comes again, so its memory has to be freed
        // here for the budget to have an effect.
        oldest.release();
        ++m_first;
        ++m_dropped;
    }
}

void SessionRecord::count(SessionEvent& event)
{
    switch (event.kind) {
    case EventKind::FrameSent:
        ++m_stats.framesSent;
        m_stats.bytesSent += event.bytes().size();
        // Overlapping sends may end in another order than they began; the maximum keeps the latest
        // start. INT64_MIN stands in when nothing was sent before.
        m_lastSentNanoseconds = std::max(m_lastSentNanoseconds.value_or(INT64_MIN), event.time.monotonicNanoseconds);
        break;
    case EventKind::FrameReceived:
        ++m_stats.framesReceived;
        m_stats.bytesReceived += event.bytes().size();
        // The last-sent time is not used up by a reply, so several frames received after one
        // command are each timed from it.
        if (event.replyMicroseconds < 0 && m_lastSentNanoseconds) {
            // Sent at 5000000 ns and received at 6500000 ns gives 1500 microseconds. An arrival
            // stamped before the send counts as 0, and the upper bound keeps the value within 32
            // bits.
            const std::int64_t micros = (event.time.monotonicNanoseconds - *m_lastSentNanoseconds) / 1000;
            event.replyMicroseconds = static_cast<std::int32_t>(std::clamp<std::int64_t>(micros, 0, INT32_MAX));
        }
        if (event.replyMicroseconds >= 0) {
            // stats works on these times alone. The list keeps the newest m_capacity of them, also
            // when the events themselves have left the ring.
            m_replies.push_back(event.replyMicroseconds);
            if (m_replies.size() > m_capacity)
                m_replies.pop_front();
        }
        break;
    case EventKind::BytesSent:
        // Raw bytes may be a command too: a reply is timed from them as from a frame, if any went out.
        if (!event.failure() || event.failure().bytesSent > 0)
            m_lastSentNanoseconds =
                std::max(m_lastSentNanoseconds.value_or(INT64_MIN), event.time.monotonicNanoseconds);
        break;
    case EventKind::FrameDropped: ++m_stats.framesDropped; break;
    case EventKind::BytesDiscarded: m_stats.bytesDiscarded += event.count; break;
    default: break;
    }
}

void SessionRecord::deliver()
{
    if (m_told < m_first)
        m_told = m_first;
    while (m_told < m_end) {
        const SessionEvent& event = m_ring[slot(m_told)];
        // Stops at the first open event instead of skipping it, so listeners get the events in
        // sequence order. An open run can only be the newest event.
        if (event.pending || (m_discardPending && m_told == m_end - 1))
            break;
        tell(event);
        ++m_told;
    }
    if (!m_inBurst)
        catchUp();
}

// The reference is good only during the call, since the slot may be reused later; a listener that
// keeps the event has to copy it.
void SessionRecord::tell(const SessionEvent& event)
{
    m_heardSinceCatchUp = true;
    for (const ListenerEntry& listener : m_listeners)
        listener.heard(event);
}

void SessionRecord::catchUp()
{
    // Without this check an append that only stored a pending send would report a catch-up though
    // nothing was heard.
    if (!m_heardSinceCatchUp)
        return;
    m_heardSinceCatchUp = false;
    for (const ListenerEntry& listener : m_listeners) {
        if (listener.caughtUp)
            listener.caughtUp();
    }
}

std::uint64_t SessionRecord::firstSequence() const
{
    std::lock_guard lock(m_mutex);
    return m_first;
}

std::uint64_t SessionRecord::endSequence() const
{
    std::lock_guard lock(m_mutex);
    return settledEnd();
}

std::uint64_t SessionRecord::droppedCount() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

std::size_t SessionRecord::bytesHeld() const
{
    std::lock_guard lock(m_mutex);
    return m_bytesHeld;
}

// The range is cut to what is held and settled, and one that lies outside gives an empty vector.
// The events are copied under the lock, so the result stays as it is when the ring moves on.
std::vector<SessionEvent> SessionRecord::events(std::uint64_t first, std::uint64_t end) const
{
    std::lock_guard lock(m_mutex);
    std::vector<SessionEvent> result;
    const std::uint64_t from = std::max(first, m_first);
    const std::uint64_t to = std::min(end, settledEnd());
    for (std::uint64_t sequence = from; sequence < to; ++sequence)
        result.push_back(m_ring[slot(sequence)]);
    return result;
}

// Spares the copy that events makes: the reader sees the event in place, with the lock held, and
// must not keep the reference. False means the event has gone or is not settled yet.
bool SessionRecord::read(std::uint64_t sequence, const std::function<void(const SessionEvent&)>& reader) const
{
    std::lock_guard lock(m_mutex);
    if (sequence < m_first || sequence >= settledEnd())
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
        // With an even number the upper of the two middle values is taken: for 10, 20, 30 and 40
        // it is index 2, so 30. nth_element reorders its input, hence the copy: m_replies has to
        // stay in order of arrival to drop its oldest.
        const auto middle = replies.begin() + static_cast<std::ptrdiff_t>(replies.size() / 2);
        std::nth_element(replies.begin(), middle, replies.end());
        stats.medianReplyMicroseconds = *middle;
        stats.worstReplyMicroseconds = *std::max_element(m_replies.begin(), m_replies.end());
    }
    return stats;
}

// Empties the record but lets sequence numbers run on, so a number from before does not come to
// mean a new event.
void SessionRecord::clear()
{
    std::lock_guard lock(m_mutex);
    bumpVersion();
    m_discardPending = false;
    // Finished events, the last run of discarded bytes included, are heard before they go. Those
    // behind a send under way are not: delivery stops there, and m_told then jumps past them.
    deliver();
    // A send under way is forgotten with the rest; its end finds nothing to finish.
    m_pendingSends.clear();
    m_ring.clear();
    // The ring grows again, so append goes back to building events before it takes the lock.
    m_full = false;
    m_bytesHeld = 0;
    m_first = m_end;
    // The next event goes to index 0 of the emptied ring under the number m_end, and m_base keeps
    // that number.
    m_base = m_end;
    m_told = m_end;
    m_dropped = 0;
    m_stats = {};
    m_replies.clear();
    m_lastSentNanoseconds.reset();
}
