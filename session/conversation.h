#pragma once

// One conversation with a device, the same for every front end: it owns the connection's link and
// reassembler and writes everything to a session record in the order it happened.
//
// The connect attempt and its result are recorded before the receive thread exists, so no received byte
// can appear above "connected". A frame is recorded as it begins to go out, so a quick reply never lands
// above it, and it becomes a sent frame or a failed send (with the reason) once the send has ended. The
// receive thread stamps each chunk's arrival and feeds the reassembler; the front end hears good frames,
// arrivals and the end of the connection through one listener.

#include "device_link.h"
#include "frame_reassembler.h"
#include "session_receiver.h"
#include "session_record.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ConversationListener {
public:
    virtual ~ConversationListener() = default;
    // A chunk of bytes arrived and its frames have been taken; on the receive thread.
    virtual void bytesArrived(std::size_t /*count*/) {}
    // A good frame (header and payload) and its decoded text, once the record has it; on the receive thread.
    virtual void frameReceived(std::span<const std::uint8_t> /*frame*/, std::u16string_view /*text*/) {}
    // The device or the link ended the connection (not close()), once the record says so; on the receive
    // thread.
    virtual void connectionEnded(const LinkFailure& /*reason*/) {}
    // A reconnector (reconnector.h) is about to make try number tried of a gap, and connected again
    // after one; on its thread.
    virtual void reconnectTry(std::uint64_t /*tried*/) {}
    virtual void reconnected() {}
};

class Conversation : private FrameObserver {
public:
    explicit Conversation(SessionRecord& record);
    ~Conversation() override;
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // The link's limits and port and the reassembler's mode, pause and diagnostics are the front end's to
    // set before connecting; the conversation installs the link's callbacks and the reassembler's sink and
    // observer.
    DeviceLink& link() { return m_link; }
    FrameReassembler& reassembler() { return m_reassembler; }
    SessionRecord& record() { return m_record; }
    void setListener(ConversationListener* listener) { m_listener = listener; }

    // Ends any earlier connection, then connects to address (IPv4 in any notation the link reads, or an
    // IPv6 literal), recording the attempt and the result under the name described. None when connected.
    LinkFailure connect(const std::string& address, const std::string& described);
    LinkFailure connect(const SocketAddress& address, const std::string& described);
    // The same for host (an address as above, or a host name) on port: a name is looked up first
    // (LinkResolve) and each address it gives is tried in turn, the lookup and the tries together
    // within the connect limit; each try is recorded. A name that does not resolve is recorded as a
    // failed attempt. *reason, when given, says what failed in words: the failure for one address,
    // "name not resolved: HOST", or each address tried with its failure.
    LinkFailure connectTo(const std::string& host, std::uint16_t port, std::string* reason = nullptr);
    // The tries of connectTo for addresses host was resolved to already, the limit counted from start.
    LinkFailure connectToAny(const std::string& host, const std::vector<SocketAddress>& addresses,
                             std::string* reason = nullptr,
                             std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
    // Makes a connect running on another thread give up at once; safe from any thread.
    void cancelConnect() { LinkCancel(&m_link); }

    // Sends payload as one frame (at most MAX_SEND_PAYLOAD bytes), recording it as sent or as a failed
    // send with the reason. A send that stops after part of the frame went out ends the connection.
    LinkSendResult send(std::span<const std::uint8_t> payload);
    // Sends bytes as they are, unframed, recording them and, if not all went out, how many did and why.
    LinkSendResult sendRaw(std::span<const std::uint8_t> bytes);
    // Makes a send waiting for room give up at once; safe from any thread.
    void cancelSend() { LinkCancelSend(&m_link); }

    // The conversation's own send queue, for front ends that must not wait for a send (a window):
    // bytes (a frame's payload, or raw bytes) go out in the order posted, on the conversation's sender
    // thread, each recorded as send() and sendRaw() record it; done (may be empty) hears each result on
    // that thread. A send that fails cancels those queued behind it: they would meet the same device, so
    // they are recorded as not sent (cancelled) and their done hears Cancelled. The queue outlives a
    // connection: what is posted while none is up fails as not connected, never waiting for the next one.
    using SendDone = std::function<void(const LinkSendResult&)>;
    void post(std::vector<std::uint8_t> bytes, bool raw, SendDone done = {});
    // Cancels what is queued (recorded as cancelled); cancelSend() makes a send under way give up.
    void cancelSends();
    // Waits until everything posted has gone out or been cancelled.
    void waitForSends();
    // Ends the sender thread: what is queued is cancelled and a send under way gives up. For a front end
    // closing down; the destructor does it too.
    void stopSender();
    // Records bytes that were never sent (a press without a connection), as a posted send is recorded.
    void recordNotSent(std::span<const std::uint8_t> bytes, bool raw, const LinkFailure& failure);
    // Ends the connection for reason (a heartbeat missed): the end is recorded and heard by the listener
    // as the device's end is, so a reconnector bridges it. Safe from any thread.
    void endConnection(const LinkFailure& reason)
    {
        LinkCancelSend(&m_link);
        LinkEnd(&m_link, reason);
    }

    // Ends the connection, if one is up, and records that it was stopped unless told that the end of the
    // record says so already (velmora-cli ends every session this way). A send waiting for room on
    // another thread gives up at once.
    enum class StopNote { Recorded, Omitted };
    void close(StopNote note = StopNote::Recorded);
    // The name the latest attempt was recorded under: the connected address once connected.
    const std::string& described() const { return m_described; }
    // True from the moment the connection is up until it ends.
    bool connected() const { return m_live; }

private:
    template <typename Attempt>
    LinkFailure connectWith(const std::string& described, Attempt attempt);
    static int onData(void* user, const std::uint8_t* bytes, int count);
    static void onEvent(void* user, LinkEvent event, const LinkFailure& reason);
    // Records the bytes of a frame still held when the connection ends, and lets them go.
    void recordUnfinishedFrame();
    void frameAccepted(const FrameHeader& header, std::span<const std::uint8_t> frame) override;
    void frameRejected(const FrameHeader& header, std::span<const std::uint8_t> frame, std::uint32_t computed) override;
    void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason) override;

    struct Posted {
        std::vector<std::uint8_t> bytes;
        bool raw = false;
        SendDone done;
    };
    void senderLoop();
    // Records a posted send that never went out as what it would have put on the wire, and tells its done.
    void recordUnsent(const Posted& posted, const LinkFailure& failure);

    SessionRecord& m_record;
    RecordingObserver m_recorder;
    std::mutex m_sendMutex;
    std::condition_variable m_sendChanged;
    std::deque<Posted> m_posted;
    bool m_sending = false;
    bool m_stopSender = false;
    std::thread m_sender;
    FrameReassembler m_reassembler;
    ConversationListener* m_listener = nullptr;
    std::span<const std::uint8_t> m_acceptedFrame; // the frame whose text the sink gets next
    std::string m_described;
    std::atomic<bool> m_live{false};
    DeviceLink m_link; // last: its receive thread uses the members above and is stopped first
};
