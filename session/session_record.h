#pragma once

// The record of a conversation with a device: every frame both ways, every frame or byte the receiver
// dropped and every connection event, each stamped with the wall clock (for people) and the monotonic
// clock (for intervals such as how fast the device answers). The front ends write their transcripts
// and tables from it.
//
// The record keeps the newest events in a ring of fixed capacity and numbers every event, so a reader
// can ask for what is new since the last event it saw and learn how many older ones were let go. Any
// thread may append; a short lock guards the ring, and nothing in it waits on a reader.

#include "connection_endpoints.h"
#include "frame.h"
#include "link_failure.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class EventKind : std::uint8_t {
    ConnectAttempt,    // text: the address
    Connected,         // text: the address; endpoints
    ConnectFailed,     // text: the address; failure
    FrameSent,         // bytes: the frame
    SendFailed,        // bytes: the frame that did not go out (whole); failure says how much did
    FrameReceived,     // bytes: the frame; replyMicroseconds
    FrameDropped,      // bytes: the frame; checksums
    BytesDiscarded,    // bytes: those let go (count of them), reason
    BytesSent,         // bytes: sent as they are, unframed; failure (and how many went out) if not all did
    UrgentData,        //
    DeviceClosed,      // failure: why the connection ended (closed or reset by the device, a broken send)
    ConnectionStopped, //
    Note,              // text
};

// When something happened: the wall clock in microseconds since the epoch, the monotonic clock in
// nanoseconds.
struct EventTime {
    std::int64_t wallMicroseconds = 0;
    std::int64_t monotonicNanoseconds = 0;
    static EventTime now();
};

class SessionEvent {
public:
    SessionEvent() = default;
    SessionEvent(EventKind kind, EventTime time, std::span<const std::uint8_t> bytes = {});
    SessionEvent(const SessionEvent& other);
    SessionEvent& operator=(const SessionEvent& other);
    SessionEvent(SessionEvent&&) noexcept = default;
    SessionEvent& operator=(SessionEvent&&) noexcept = default;

    std::uint64_t sequence = 0;
    EventTime time;
    // FrameReceived: since the latest frame sent on the same connection (from when its send began), -1
    // when none was.
    std::int32_t replyMicroseconds = -1;
    EventKind kind = EventKind::Note;
    DiscardReason reason = DiscardReason::WrongMagic;
    bool pending = false;        // a send still under way: it becomes FrameSent or SendFailed
    bool resetByConsole = false; // DeviceClosed, ConnectionStopped: the console ended it with a reset
    std::uint64_t count = 0;     // BytesDiscarded

    // What only some events carry is kept apart, so the many frames that carry none of it pay one
    // pointer rather than a failure, two checksums and two IPv6 addresses each.
    // ConnectFailed, SendFailed, BytesSent, DeviceClosed: why; none for other events.
    const LinkFailure& failure() const;
    void setFailure(const LinkFailure& failure);
    // FrameDropped: what the header says, and what the payload sums to.
    std::uint32_t receivedChecksum() const { return m_details ? m_details->receivedChecksum : 0; }
    std::uint32_t computedChecksum() const { return m_details ? m_details->computedChecksum : 0; }
    void setChecksums(std::uint32_t received, std::uint32_t computed);
    // Connected: both ends of the connection; unknown for other events.
    const ConnectionEndpoints& endpoints() const;
    void setEndpoints(const ConnectionEndpoints& endpoints);

    // The frame (header and payload) for frame events, the text for the others.
    std::span<const std::uint8_t> bytes() const { return {m_bytes.get(), m_size}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(m_bytes.get()), m_size}; }
    bool isFrame() const;
    // A frame's payload, empty for other events.
    std::span<const std::uint8_t> payload() const;
    // The payload up to its first zero byte: the frame's text as every pattern is matched on it.
    std::string_view payloadText() const;

    // Becomes a new event of kind at time holding bytes, keeping its storage when that is large enough,
    // so a full ring reuses what it lets go.
    void reset(EventKind newKind, EventTime newTime, std::span<const std::uint8_t> newBytes);
    // Adds more bytes behind those held (a run of discarded bytes growing).
    void appendBytes(std::span<const std::uint8_t> more);
    // Gives the storage back: for an event the record lets go and will not reuse soon.
    void release();

private:
    struct Details {
        LinkFailure failure;
        std::uint32_t receivedChecksum = 0;
        std::uint32_t computedChecksum = 0;
        std::unique_ptr<ConnectionEndpoints> endpoints;
    };
    Details& details();

    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::unique_ptr<Details> m_details;
    std::uint32_t m_size = 0;
    std::uint32_t m_capacity = 0;
};

struct SessionStats {
    std::uint64_t framesSent = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t framesDropped = 0;
    std::uint64_t bytesDiscarded = 0;
    std::optional<std::int32_t> medianReplyMicroseconds;
    std::optional<std::int32_t> worstReplyMicroseconds;
};

class SessionRecord {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 100000;
    // The bytes the events held may carry at most, whatever arrives: the oldest events go first.
    static constexpr std::size_t DEFAULT_BYTE_BUDGET = std::size_t{64} << 20;
    // Called with each event once it is final, in order, while the record is locked: it must not touch
    // the record. A run of discarded bytes is final when something else happens or at finish(); a send
    // is final when it has ended, and the events after it wait for it, so listeners hear the true order.
    using Listener = std::function<void(const SessionEvent&)>;

    explicit SessionRecord(std::size_t capacity = DEFAULT_CAPACITY, std::size_t byteBudget = DEFAULT_BYTE_BUDGET);

    void connectAttempt(std::string_view address);
    void connectResult(std::string_view address, bool connected, const LinkFailure& failure = {},
                       const ConnectionEndpoints& endpoints = {});
    void frameSent(std::span<const std::uint8_t> frame);
    void sendFailed(std::span<const std::uint8_t> frame, const LinkFailure& failure = {});
    // A send in two steps, for a frame whose reply may arrive before the send call returns: the event
    // takes its place (and its time) when the send begins and becomes FrameSent or SendFailed at
    // endSend. Only a finished send counts as sent.
    std::uint64_t beginSend(std::span<const std::uint8_t> frame);
    void endSend(std::uint64_t ticket, const LinkFailure& failure);
    void frameReceived(std::span<const std::uint8_t> frame, EventTime arrival);
    void frameDropped(std::span<const std::uint8_t> frame, std::uint32_t computedChecksum, EventTime arrival);
    // Discards that follow each other with the same reason and nothing between them are one event, up to
    // MAX_DISCARD_RUN bytes; the bytes are kept, so the record holds every byte that arrived.
    static constexpr std::size_t MAX_DISCARD_RUN = 65536;
    void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason, EventTime arrival);
    // Bytes sent as they are: how many went out, and why not all did.
    void bytesSent(std::span<const std::uint8_t> bytes, const LinkFailure& failure = {});
    void urgentData();
    // resetByConsole: the console's side ended the connection with a reset (the device had stopped
    // reading, so a FIN would have waited behind bytes it never took).
    void deviceClosed(const LinkFailure& reason = LinkFailure::of(LinkError::Closed), bool resetByConsole = false);
    void connectionStopped(bool resetByConsole = false);
    void note(std::string_view text);
    // Adds an event read back from a saved record as it was: its time, what it carries, and its reply
    // time when it has one (the recording measured it); numbered and counted as a new event.
    void restore(const SessionEvent& event);
    // Hands a pending run of discarded bytes to the listener.
    void finish();

    // Called, under the lock too, once the listeners have heard every event there is to tell: a listener
    // may gather what it hears and hand it on there, once per chunk of a stream instead of per frame.
    using CaughtUp = std::function<void()>;
    // Listeners hear every event from the moment they are added; the number removes one again.
    int addListener(Listener listener, CaughtUp caughtUp = {});
    void removeListener(int id);
    // The events added between these (the frames of one chunk read from the device) are told as they
    // come, and the listeners' caughtUp runs once, at endBurst. Bursts do not nest.
    void beginBurst();
    void endBurst();

    // The events held are numbered [firstSequence, endSequence). Events from the first send still under
    // way on are not final: endSequence stops there.
    std::uint64_t firstSequence() const;
    std::uint64_t endSequence() const;
    // Events let go to make room (for the count or the byte budget) since the record began or was last
    // cleared.
    std::uint64_t droppedCount() const;
    std::size_t capacity() const { return m_capacity; }
    std::size_t byteBudget() const { return m_byteBudget; }
    // The bytes the events held carry now.
    std::size_t bytesHeld() const;
    // A number that changes whenever the events held change (one added, one growing, one finished, a
    // clear): a view that saw the same number last time has nothing to redraw. Takes no lock.
    std::uint64_t version() const { return m_version.load(std::memory_order_relaxed); }

    // Copies of the events numbered [first, end) that are still held.
    std::vector<SessionEvent> events(std::uint64_t first, std::uint64_t end) const;
    std::vector<SessionEvent> events() const { return events(0, UINT64_MAX); }
    // Calls reader with the event numbered sequence, under the lock; false when it is not held.
    bool read(std::uint64_t sequence, const std::function<void(const SessionEvent&)>& reader) const;

    SessionStats stats() const;
    // Forgets every event and counter; numbering goes on.
    void clear();

private:
    // What some kinds of event carry besides their bytes.
    struct Extras {
        DiscardReason reason = DiscardReason::WrongMagic;
        std::uint32_t receivedChecksum = 0;
        std::uint32_t computedChecksum = 0;
        std::uint64_t count = 0;
        LinkFailure failure;
        bool pending = false;
        bool resetByConsole = false;
        ConnectionEndpoints endpoints;
        std::int32_t replyMicroseconds = -1; // restore: the reply time recorded, kept as it is
    };
    std::uint64_t append(EventKind kind, EventTime time, std::span<const std::uint8_t> bytes, const Extras& extras);
    void count(SessionEvent& event);
    // Tells the listeners every event that is final and not yet told, in order.
    void deliver();
    void tell(const SessionEvent& event);
    // Changed under the lock only, so a plain store does: no locked read-modify-write per event.
    void bumpVersion() { m_version.store(m_version.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    // Runs the listeners' caughtUp if they heard anything since it last ran.
    void catchUp();
    // Lets the oldest events go until the bytes held fit the budget (the newest event always stays).
    void trimToBudget();
    std::uint64_t settledEnd() const { return m_pendingSends.empty() ? m_end : m_pendingSends.front(); }
    // Where the event numbered sequence sits in the ring.
    std::size_t slot(std::uint64_t sequence) const
    {
        return static_cast<std::size_t>((sequence - m_base) % m_capacity);
    }

    mutable std::mutex m_mutex;
    std::size_t m_capacity;
    std::size_t m_byteBudget;
    std::size_t m_bytesHeld = 0; // the bytes of the events numbered [m_first, m_end)
    std::vector<SessionEvent> m_ring;
    std::atomic<bool> m_full{false};
    std::atomic<std::uint64_t> m_version{0}; // the ring holds m_capacity events: new ones reuse the oldest's storage
    std::uint64_t m_base = 0;                // the number of the event in slot 0
    std::uint64_t m_first = 0;
    std::uint64_t m_end = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_told = 0;                 // listeners have heard the events before this number
    bool m_discardPending = false;            // the newest event is a run of discarded bytes that may still grow
    std::deque<std::uint64_t> m_pendingSends; // sends under way, oldest first
    std::optional<std::int64_t> m_lastSentNanoseconds;
    std::optional<std::int64_t> m_sentBeforePending; // the reply reference to restore if a send fails
    SessionStats m_stats;
    std::deque<std::int32_t> m_replies; // the newest reply times, as many as the ring holds
    struct ListenerEntry {
        int id;
        Listener heard;
        CaughtUp caughtUp;
    };
    std::vector<ListenerEntry> m_listeners;
    bool m_inBurst = false;
    bool m_heardSinceCatchUp = false;
    int m_nextListener = 0;
};
