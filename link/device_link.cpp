#include "device_link.h"

#include "frame.h"
#include "frame_reassembler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds secondsToWait(std::int32_t seconds)
{
    return std::chrono::seconds(seconds);
}

// Ends the receive thread, if one was started, and clears the wake-up signal for the next connection.
void joinReceiveThread(DeviceLink* link)
{
    link->stopRequested = true;
    if (link->thread.joinable()) {
        WakeupSignal(link->wakeFd.get());
        link->thread.join();
    }
    WakeupClear(link->wakeFd.get());
}

// The receive thread's last act on its socket.
void closeSocket(DeviceLink* link, int sock)
{
    std::lock_guard lock(link->sockMutex);
    SocketShutdown(sock);
    SocketClose(sock);
    link->sock = INVALID_SOCKET;
}

bool isRetryable(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

DeviceLink::~DeviceLink()
{
    LinkStop(this);
}

bool LinkConnect(const char* addressText, DeviceLink* link, ReassemblerOwner* owner)
{
    if (link->running) {
        joinReceiveThread(link);
        link->running = false;
    }
    // Bytes of an incomplete frame from an earlier connection would be glued to the new stream.
    if (owner != nullptr)
        owner->reassembler().reset();
    return LinkConnect(addressText, link, OnLinkData, static_cast<void*>(owner));
}

bool LinkConnect(const char* addressText, DeviceLink* link, DataCallback onData, void* userData)
{
    if (link->running) {
        joinReceiveThread(link);
        link->running = false;
    }

    // Garbage, an overlong text and the broadcast address fail here, before any packet leaves.
    const auto address = ParseIpv4Address(addressText, LINK_ADDRESS_CAPACITY);
    if (!address)
        return false;

    if (!link->wakeFd.get())
        return false;
    const int sock = SocketCreate();
    if (sock < 0)
        return false;
    link->sock = sock;
    SocketSetBlocking(sock, false);
    SocketConnect(sock, *address, link->port);

    const auto fail = [link, sock] {
        SocketClose(sock);
        link->sock = INVALID_SOCKET;
        return false;
    };
    if (!WaitConnected(sock, link))
        return fail();

    link->onData = onData;
    link->userData = userData;
    link->stopRequested = false;
    try {
        link->thread = std::thread(ReceiveLoop, link);
    } catch (const std::system_error&) {
        return fail();
    }
    link->running = true;
    return true;
}

bool WaitConnected(int sock, DeviceLink* link)
{
    const auto attemptTime = link->connectTimeoutMilliseconds > 0
                                 ? std::chrono::milliseconds(link->connectTimeoutMilliseconds / 3)
                                 : secondsToWait(link->connectTimeout / 3);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const WaitResult wait = SocketWait(sock, WaitWrite, attemptTime, link->wakeFd.get());
        if (wait.woken)
            return false;
        if (wait.count < 0) {
            if (isRetryable(errno))
                continue;
            return false;
        }
        if (wait.count == 0)
            continue;
        int pendingError = 0;
        if (SocketPendingError(sock, &pendingError) < 0 || pendingError != 0)
            return false;
        // NOTE: poll also reports a failed attempt as writable; only writable without error or hang-up
        // counts as connected.
        if (wait.writable && !wait.broken)
            return true;
    }
    return false;
}

void LinkCancel(DeviceLink* link)
{
    WakeupSignal(link->wakeFd.get());
}

void LinkStop(DeviceLink* link)
{
    joinReceiveThread(link);
}

bool LinkPause(DeviceLink* link, std::chrono::milliseconds pause)
{
    if (link->stopRequested)
        return false;
    return !WakeupWait(link->wakeFd.get(), pause) && !link->stopRequested;
}

int ReceiveLoop(DeviceLink* link)
{
    std::array<std::uint8_t, LINK_RECEIVE_BUFFER_LIMIT> buffer;
    const std::size_t chunk = std::clamp<std::size_t>(link->receiveChunk, 1, buffer.size());
    const int sock = link->sock;
    for (;;) {
        const WaitResult wait =
            SocketWait(sock, WaitRead | WaitUrgent, secondsToWait(link->receiveWait), link->wakeFd.get());
        if (wait.count < 0 && !isRetryable(errno))
            break;
        if (wait.urgent) {
            if (link->diagnostics != nullptr) {
                std::fputs("Error on socket, continue\n", link->diagnostics);
                std::fflush(link->diagnostics);
            }
            // Reading the urgent byte clears the condition; left unread it would be reported forever.
            SocketDiscardUrgentByte(sock);
            if (link->onEvent != nullptr)
                link->onEvent(link->userData, LinkEvent::UrgentData);
        }
        bool peerGone = wait.broken && !wait.readable;
        if (wait.readable) {
            const ssize_t count = SocketReceive(sock, buffer.data(), chunk);
            if (count > 0) {
                if (link->onData != nullptr)
                    link->onData(link->userData, buffer.data(), static_cast<int>(count));
            } else if (count == 0 || !isRetryable(errno)) {
                // The device closed or the connection broke: nothing more will come, so the thread ends
                // instead of finding the socket readable again and again.
                peerGone = true;
            }
        }
        if (peerGone) {
            closeSocket(link, sock);
            if (link->onEvent != nullptr)
                link->onEvent(link->userData, LinkEvent::PeerClosed);
            return 0;
        }
        // A pending wake-up means stop: it stays signalled, so waiting again would spin.
        if (wait.woken || link->stopRequested)
            break;
    }
    closeSocket(link, sock);
    return 0;
}

int SendFrame(const std::uint8_t* payload, int n, DeviceLink* link)
{
    if (n < 0 || static_cast<std::size_t>(n) > MAX_SEND_PAYLOAD || (payload == nullptr && n > 0))
        return SEND_ERROR;
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    const std::size_t frameSize = BuildFrame({payload, static_cast<std::size_t>(n)}, frame);

    std::lock_guard lock(link->sockMutex);
    const int sock = link->sock;
    std::int32_t remainingSeconds = link->sendTimeout;
    // Each send call is non-blocking by itself (MSG_DONTWAIT), so the socket's mode need not be switched
    // back and forth around every frame.
    const int result =
        SendWithTimeout(sock, &remainingSeconds, frame, static_cast<int>(frameSize), link->sendRetryWait);
    return result == static_cast<int>(frameSize) ? result : SEND_ERROR;
}

int SendRaw(const std::uint8_t* bytes, int n, DeviceLink* link)
{
    if (n < 0 || (bytes == nullptr && n > 0))
        return SEND_ERROR;
    std::lock_guard lock(link->sockMutex);
    std::int32_t remainingSeconds = link->sendTimeout;
    const int result = SendWithTimeout(link->sock, &remainingSeconds, bytes, n, link->sendRetryWait);
    return result == n ? result : SEND_ERROR;
}

int SendWithTimeout(int sock, std::int32_t* remainingSeconds, const std::uint8_t* data, int size,
                    std::int32_t retryWaitSeconds)
{
    const auto start = Clock::now();
    if (*remainingSeconds < 0)
        return SEND_TIMEOUT;

    // The wait for writability is made only when the first send finds the socket full: a send that
    // goes through proves the socket was writable, and it saves a poll per frame.
    const auto firstWait = *remainingSeconds == 0 ? NO_TIME_LIMIT : secondsToWait(*remainingSeconds);
    bool waitedForWritable = false;
    int sent = 0;
    while (sent < size) {
        const ssize_t count = SocketSend(sock, data + sent, static_cast<std::size_t>(size - sent));
        if (count >= 0) {
            sent += static_cast<int>(count);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return SEND_ERROR;
        if (sent == 0 && !waitedForWritable) {
            const WaitResult ready = SocketWait(sock, WaitWrite, firstWait);
            if (ready.count < 0)
                return SEND_ERROR;
            if (ready.count == 0)
                return SEND_TIMEOUT;
            waitedForWritable = true;
            continue;
        }
        const WaitResult room = SocketWait(sock, WaitWrite, secondsToWait(retryWaitSeconds));
        if (room.count <= 0)
            return SEND_ERROR;
    }

    if (*remainingSeconds != 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        *remainingSeconds -= static_cast<std::int32_t>(elapsed.count());
    }
    return sent;
}
