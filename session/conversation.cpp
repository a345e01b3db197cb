/*
 * Ties the link's callbacks, the reassembler and the session record together, and runs the queue
 * behind post(). Both connect overloads go through connectWith, which closes the old connection
 * and clears half a frame before it tries the new one. Received bytes enter at onData, pass
 * through the reassembler and come back as frameAccepted, frameRejected or bytesDiscarded. Posted
 * sends run on a thread of their own, started by the first post; m_sendMutex guards the queue and
 * its two flags. That mutex is released before a send or a done callback runs.
 */
#include "conversation.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

Conversation::Conversation(SessionRecord& record) : m_record(record), m_recorder(record)
{
    m_reassembler.setObserver(this);
    // The sink is handed only the text, so the frame comes from m_acceptedFrame, which
    // frameAccepted must have stored first.
    m_reassembler.setTextSink([this](std::u16string_view text) {
        if (m_listener != nullptr)
            m_listener->frameReceived(m_acceptedFrame, text);
    });
    m_link.onEvent = &Conversation::onEvent;
    m_link.diagnostics = nullptr; // urgent data is in the record
}

Conversation::~Conversation()
{
    // The sender thread uses m_link and the record, so it is joined before the connection and the
    // members go.
    stopSender();
    close();
}

void Conversation::post(std::vector<std::uint8_t> bytes, bool raw, SendDone done)
{
    std::lock_guard lock(m_sendMutex);
    if (!m_sender.joinable())
        m_sender = std::thread(&Conversation::senderLoop, this);
    m_posted.push_back({std::move(bytes), raw, std::move(done)});
    m_sendChanged.notify_all();
}

void Conversation::senderLoop()
{
    std::unique_lock lock(m_sendMutex);
    for (;;) {
        // The stop flag is looked at before the queue, so entries still waiting are not sent once
        // it is set.
        m_sendChanged.wait(lock, [this] { return m_stopSender || !m_posted.empty(); });
        if (m_stopSender)
            return;
        const Posted posted = std::move(m_posted.front());
        m_posted.pop_front();
        // Set under the same lock as the pop, so waitForSends cannot find an empty queue while
        // this send is still to be made.
        m_sending = true;
        lock.unlock();
        const LinkSendResult result = posted.raw ? sendRaw(posted.bytes) : send(posted.bytes);
        // Runs without the lock, so done may post again. After a failed send, whatever it posts is
        // dropped by the cancelSends that follows.
        if (posted.done)
            posted.done(result);
        if (!result.sent())
            cancelSends();
        lock.lock();
        m_sending = false;
        m_sendChanged.notify_all();
    }
}

void Conversation::recordNotSent(std::span<const std::uint8_t> bytes, bool raw, const LinkFailure& failure)
{
    if (raw) {
        m_record.bytesSent(bytes, failure);
        return;
    }
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    m_record.sendFailed({frame, BuildFrame(bytes, frame)}, failure);
}

void Conversation::recordUnsent(const Posted& posted, const LinkFailure& failure)
{
    recordNotSent(posted.bytes, posted.raw, failure);
    if (posted.done)
        posted.done({SEND_ERROR, failure});
}

void Conversation::cancelSends()
{
    // The queue is swapped out under the lock and worked through without it, because done may call
    // post, which takes the same mutex. These done callbacks run on the thread that called
    // cancelSends.
    std::deque<Posted> dropped;
    {
        std::lock_guard lock(m_sendMutex);
        dropped.swap(m_posted);
    }
    for (const Posted& posted : dropped)
        recordUnsent(posted, LinkFailure::of(LinkError::Cancelled));
}

// m_sending stays true until done has returned, so calling this from a done callback on the sender
// thread would wait for itself.
void Conversation::waitForSends()
{
    std::unique_lock lock(m_sendMutex);
    m_sendChanged.wait(lock, [this] { return m_stopSender || (m_posted.empty() && !m_sending); });
}

// The flag alone is not enough: the loop looks at it only between sends, so a send waiting for
// room must give up before the join can return.
void Conversation::stopSender()
{
    cancelSends();
    LinkCancelSend(&m_link); // a send waiting for room gives up
    {
        std::lock_guard lock(m_sendMutex);
        m_stopSender = true;
        m_sendChanged.notify_all();
    }
    if (m_sender.joinable())
        m_sender.join();
}

LinkFailure Conversation::connect(const std::string& address, const std::string& described)
{
    return connectWith(described, [&] { return LinkConnect(address.c_str(), &m_link, &Conversation::onData, this); });
}

LinkFailure Conversation::connect(const SocketAddress& address, const std::string& described)
{
    return connectWith(described, [&] { return LinkConnect(address, &m_link, &Conversation::onData, this); });
}

// Only a failure is recorded after the attempt returns; success is recorded by onEvent when it
// hears Connected.
template <typename Attempt>
LinkFailure Conversation::connectWith(const std::string& described, Attempt attempt)
{
    close();
    // Bytes of an incomplete frame from an earlier connection would be glued to the new stream.
    m_reassembler.reset();
    // Set before the attempt, because onEvent reads it to record the result.
    m_described = described;
    m_record.connectAttempt(described);
    if (attempt())
        return {};
    m_record.connectResult(described, false, m_link.connectFailure);
    return m_link.connectFailure;
}

LinkFailure Conversation::connectTo(const std::string& host, std::uint16_t port, std::string* reason)
{
    // Taken before the lookup, so the time spent resolving comes off what connectToAny shares out.
    const auto start = std::chrono::steady_clock::now();
    m_link.port = port;
    LinkFailure failure;
    const std::vector<SocketAddress> addresses = LinkResolve(&m_link, host, &failure);
    if (addresses.empty()) {
        // Without an address connectWith never runs, so the earlier connection is ended and the
        // failed attempt recorded here.
        close();
        const std::string described = JoinHostAndPort(host, port);
        m_record.connectAttempt(described);
        m_record.connectResult(described, false, failure);
        if (reason != nullptr)
            *reason =
                failure.error == LinkError::NameNotResolved ? failure.describe() + ": " + host : failure.describe();
        return failure;
    }
    return connectToAny(host, addresses, reason, start);
}

LinkFailure Conversation::connectToAny(const std::string& host, const std::vector<SocketAddress>& addresses,
                                       std::string* reason, std::chrono::steady_clock::time_point start)
{
    const std::int32_t ownLimit = m_link.connectTimeoutMilliseconds;
    // A positive limit in milliseconds wins; otherwise seconds are converted, so a connectTimeout
    // of 5 gives 5000.
    const std::int64_t limit = ownLimit > 0 ? ownLimit : std::int64_t{m_link.connectTimeout} * 1000;
    // An address written as numbers keeps the link's own limit; a name's lookup and every address it
    // gave share it: each address gets an equal part of what is left, so one that never answers cannot
    // keep the next from being tried.
    const bool numeric = addresses.size() == 1 && ParseNumericAddress(host, addresses.front().port).has_value();
    LinkFailure failure = LinkFailure::of(LinkError::BadAddress);
    std::string tried;
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        if (!numeric) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            // With a limit of 3000 ms, 600 spent and three addresses, the first gets (3000 - 600)
            // / 3 = 800 ms. If it fails after 100, the next gets (3000 - 700) / 2 = 1150. Once the
            // time is used up the share is zero or negative, and the clamp still leaves 3 ms for a
            // try.
            const std::int64_t share = (limit - spent) / static_cast<std::int64_t>(addresses.size() - index);
            m_link.connectTimeoutMilliseconds = static_cast<std::int32_t>(std::clamp<std::int64_t>(share, 3, limit));
        }
        failure = connect(addresses[index], DescribeTarget(host, addresses[index]));
        // The share was only lent to the link; the front end's own setting is put back after each
        // try.
        m_link.connectTimeoutMilliseconds = ownLimit;
        // A LinkFailure that tests false means connected. Cancelled ends the loop too, since the
        // whole connect was called off and not just this address.
        if (!failure || failure.error == LinkError::Cancelled) {
            if (reason != nullptr)
                *reason = failure ? failure.describe() : std::string();
            return failure;
        }
        tried += (tried.empty() ? "" : "; ") + FormatEndpoint(addresses[index]) + ": " + failure.describe();
    }
    if (reason != nullptr)
        *reason = numeric ? failure.describe() : tried;
    return failure;
}

LinkSendResult Conversation::send(std::span<const std::uint8_t> payload)
{
    // An oversized payload is turned away before the frame is built, so it leaves no entry in the
    // record.
    if (payload.size() > MAX_SEND_PAYLOAD)
        return {SEND_ERROR, LinkFailure::fromSystemError(EMSGSIZE)};
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    const std::size_t frameSize = BuildFrame(payload, frame);
    // The ticket joins the entry opened here to its result, so endSend follows whether the send
    // worked or not.
    const std::uint64_t ticket = m_record.beginSend({frame, frameSize});
    const LinkSendResult result = LinkSendBytes(&m_link, {frame, frameSize});
    m_record.endSend(ticket, result.failure);
    return result;
}

LinkSendResult Conversation::sendRaw(std::span<const std::uint8_t> bytes)
{
    const LinkSendResult result = LinkSendBytes(&m_link, bytes);
    m_record.bytesSent(bytes, result.failure);
    return result;
}

void Conversation::close(StopNote note)
{
    // A send still waiting for room (on another thread) gives up first: it holds the socket, which the
    // receive thread needs to close it. The next connect clears the request.
    LinkCancelSend(&m_link);
    LinkStop(&m_link);
    // Finds nothing if PeerClosed came first, since that call emptied the reassembler; the held
    // bytes are not recorded twice.
    recordUnfinishedFrame();
    m_record.finish();
    // The receive thread has ended: if it did not report the device's end, the connection was ours to stop.
    if (m_live.exchange(false) && note == StopNote::Recorded)
        m_record.connectionStopped(m_link.endedWithReset);
}

int Conversation::onData(void* user, const std::uint8_t* bytes, int count)
{
    auto* self = static_cast<Conversation*>(user);
    // Must come before FeedBytes, which reports this chunk's frames to the recorder while it runs.
    self->m_recorder.chunkArrived(self->m_link.chunkArrival);
    // The chunk's frames are handed on together; a reader that shows them slowly hands each on itself.
    const bool burst = self->m_reassembler.displayPause().count() == 0;
    if (burst)
        self->m_record.beginBurst();
    self->m_reassembler.FeedBytes(bytes, count);
    if (burst)
        self->m_record.endBurst();
    if (self->m_listener != nullptr)
        self->m_listener->bytesArrived(static_cast<std::size_t>(count));
    return 0;
}

void Conversation::onEvent(void* user, LinkEvent event, const LinkFailure& reason)
{
    auto* self = static_cast<Conversation*>(user);
    switch (event) {
    case LinkEvent::Connected:
        self->m_record.connectResult(self->m_described, true, {}, self->m_link.endpoints);
        self->m_live = true;
        break;
    case LinkEvent::UrgentData: self->m_record.urgentData(); break;
    case LinkEvent::PeerClosed:
        self->recordUnfinishedFrame();
        self->m_record.finish();
        // Cleared here so that a later close() does not record the same end again as a stop.
        self->m_live = false;
        self->m_record.deviceClosed(reason, self->m_link.endedWithReset);
        if (self->m_listener != nullptr)
            self->m_listener->connectionEnded(reason);
        break;
    }
}

void Conversation::recordUnfinishedFrame()
{
    // The start of a frame that never completed arrived all the same: the record keeps it.
    const auto held = m_reassembler.held();
    if (!held.empty())
        m_record.bytesDiscarded(held, DiscardReason::Truncated, EventTime::now());
    m_reassembler.reset();
}

void Conversation::frameAccepted(const FrameHeader& header, std::span<const std::uint8_t> frame)
{
    // Recorded first, so the record has the frame before the listener hears it through the sink.
    // m_acceptedFrame is only a view and lasts no longer than the bytes it points to.
    m_recorder.frameAccepted(header, frame);
    // NOTE: the reassembler hands the same frame's text to the sink right after this call.
    m_acceptedFrame = frame;
}

void Conversation::frameRejected(const FrameHeader& header, std::span<const std::uint8_t> frame, std::uint32_t computed)
{
    m_recorder.frameRejected(header, frame, computed);
}

void Conversation::bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason)
{
    m_recorder.bytesDiscarded(bytes, reason);
}
