#include "conversation.h"

#include <cerrno>

Conversation::Conversation(SessionRecord& record) : m_record(record), m_recorder(record)
{
    m_reassembler.setObserver(this);
    m_reassembler.setTextSink([this](std::u16string_view text) {
        if (m_listener != nullptr)
            m_listener->frameReceived(m_acceptedFrame, text);
    });
    m_link.onEvent = &Conversation::onEvent;
    m_link.diagnostics = nullptr; // urgent data is in the record
}

Conversation::~Conversation()
{
    close();
}

LinkFailure Conversation::connect(const std::string& address, const std::string& described)
{
    close();
    // Bytes of an incomplete frame from an earlier connection would be glued to the new stream.
    m_reassembler.reset();
    m_described = described;
    m_record.connectAttempt(described);
    if (LinkConnect(address.c_str(), &m_link, &Conversation::onData, this))
        return {};
    m_record.connectResult(described, false, m_link.connectFailure);
    return m_link.connectFailure;
}

LinkFailure Conversation::connectTo(const std::string& host, std::uint16_t port)
{
    LinkFailure failure;
    const std::optional<std::string> dotted = LinkResolve(&m_link, host, &failure);
    if (!dotted) {
        close();
        const std::string described = host + ":" + std::to_string(port);
        m_record.connectAttempt(described);
        m_record.connectResult(described, false, failure);
        return failure;
    }
    m_link.port = port;
    return connect(*dotted, DescribeTarget(host, *dotted, port));
}

LinkSendResult Conversation::send(std::span<const std::uint8_t> payload)
{
    if (payload.size() > MAX_SEND_PAYLOAD)
        return {SEND_ERROR, LinkFailure::fromSystemError(EMSGSIZE)};
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    const std::size_t frameSize = BuildFrame(payload, frame);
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
    recordUnfinishedFrame();
    m_record.finish();
    // The receive thread has ended: if it did not report the device's end, the connection was ours to stop.
    if (m_live.exchange(false) && note == StopNote::Recorded)
        m_record.connectionStopped();
}

int Conversation::onData(void* user, const std::uint8_t* bytes, int count)
{
    auto* self = static_cast<Conversation*>(user);
    self->m_recorder.chunkArrived();
    self->m_reassembler.FeedBytes(bytes, count);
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
        self->m_live = false;
        self->m_record.deviceClosed(reason);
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
