#include "device_link.h"

#include "frame.h"
#include "frame_reassembler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How long a send waits for room before it tries anyway (see SendAll).
constexpr std::chrono::milliseconds SEND_PROGRESS_SLICE{100};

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

// The receive thread's last act on its socket. Returns why a send ended the connection, if one did.
std::optional<LinkFailure> closeSocket(DeviceLink* link, int sock)
{
    std::lock_guard lock(link->sockMutex);
    // NOTE: bytes a device stopped reading stay queued, and a FIN waits behind them: the device would
    // not learn that the connection is gone until the system gave up on them, minutes later. A reset
    // tells it at once; those bytes could never be delivered anyway.
    link->endedWithReset = link->peerStalled;
    if (link->peerStalled) {
        SocketAbort(sock);
    } else {
        SocketShutdown(sock);
        SocketClose(sock);
    }
    link->sock = INVALID_SOCKET;
    if (link->endReason)
        return link->endReason;
    return std::nullopt;
}

// With sockMutex held: the connection ends for reason, which the receive thread reports as its end.
void endLocked(DeviceLink* link, int sock, const LinkFailure& reason)
{
    link->endReason = reason;
    SocketShutdown(sock);
    if (!SocketShutdownWakesWaits()) {
        link->endRequested = true;
        WakeupSignal(link->wakeFd.get());
    }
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

void DeviceLink::setKeepAliveLimit(std::chrono::milliseconds limit)
{
    if (limit.count() <= 0) {
        keepAliveIdle = std::chrono::milliseconds(0);
        return;
    }
    // Three probes a quarter of the limit apart, after the rest of it in silence.
    const std::int64_t seconds = std::max<std::int64_t>(4, std::chrono::floor<std::chrono::seconds>(limit).count());
    keepAliveProbes = 3;
    keepAliveInterval = std::chrono::seconds(seconds / 4);
    keepAliveIdle = std::chrono::seconds(seconds - 3 * (seconds / 4));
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
    // Garbage, an overlong text and the broadcast address fail here, before any packet leaves.
    std::optional<SocketAddress> address;
    if (addressText != nullptr && ::strnlen(addressText, LINK_ADDRESS_CAPACITY) < LINK_ADDRESS_CAPACITY)
        address = ParseNumericAddress(addressText, link->port);
    // An address of no family fails as a bad address there, after ending any earlier connection.
    return LinkConnect(address.value_or(SocketAddress{}), link, onData, userData);
}

bool LinkConnect(const SocketAddress& address, DeviceLink* link, DataCallback onData, void* userData)
{
    if (link->running) {
        joinReceiveThread(link);
        link->running = false;
    }
    link->connectFailure = {};
    const auto fail = [link](LinkFailure failure) {
        link->connectFailure = failure;
        return false;
    };
    if (!address.valid())
        return fail(LinkFailure::of(LinkError::BadAddress));

    // NOTE: descriptor 0 is a valid descriptor: with standard input closed, the wake-up may well get it.
    if (!link->wakeFd.valid())
        return fail(LinkFailure::fromSystemError(EMFILE));
    const int sock = SocketCreate(address.family);
    if (sock < 0)
        return fail(LinkFailure::fromSystemError(errno));
    {
        std::lock_guard lock(link->sockMutex);
        link->endReason = {};
        link->peerStalled = false;
        link->endedWithReset = false;
    }
    WakeupClear(link->sendWakeFd.get());
    SocketSetBlocking(sock, false);
    SocketStampArrivals(sock);
    SocketNoDelay(sock);
    link->keepAliveApplied = link->keepAliveIdle.count() > 0 &&
                             SocketKeepAlive(sock, link->keepAliveIdle, link->keepAliveInterval, link->keepAliveProbes);

    const auto closeAndFail = [link, sock, &fail](LinkFailure failure) {
        std::lock_guard lock(link->sockMutex);
        SocketClose(sock);
        link->sock = INVALID_SOCKET;
        return fail(failure);
    };
    // A connect that fails at once (no route, say) says so here; one in progress is decided by the wait.
    if (SocketConnect(sock, address) < 0 && errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK &&
        errno != EINTR)
        return closeAndFail(LinkFailure::fromSystemError(errno));
    if (const LinkFailure failure = LinkWaitConnected(sock, link))
        return closeAndFail(failure);
    // Sends see the socket only once it is connected: one made on another thread while a connect is
    // under way fails as not connected rather than going out, unrecorded, on the new connection.
    {
        std::lock_guard lock(link->sockMutex);
        link->sock = sock;
    }

    link->endpoints = {};
    SocketEndpoints(sock, &link->endpoints);
    link->onData = onData;
    link->userData = userData;
    // Told before the receive thread exists, so nothing received can be recorded ahead of it.
    if (link->onEvent != nullptr)
        link->onEvent(userData, LinkEvent::Connected, LinkFailure{});
    link->stopRequested = false;
    link->endRequested = false;
    try {
        link->thread = std::thread(ReceiveLoop, link);
    } catch (const std::system_error& error) {
        return closeAndFail(LinkFailure::fromSystemError(error.code().value()));
    }
    link->running = true;
    return true;
}

bool WaitConnected(int sock, DeviceLink* link)
{
    return !LinkWaitConnected(sock, link);
}

LinkFailure LinkWaitConnected(int sock, DeviceLink* link)
{
    const auto attemptTime = link->connectTimeoutMilliseconds > 0
                                 ? std::chrono::milliseconds(link->connectTimeoutMilliseconds / 3)
                                 : secondsToWait(link->connectTimeout / 3);
    const auto start = Clock::now();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const WaitResult wait = SocketWait(sock, WaitWrite, attemptTime, link->wakeFd.get());
        if (wait.woken)
            return LinkFailure::of(LinkError::Cancelled);
        if (wait.count < 0) {
            if (isRetryable(errno))
                continue;
            return LinkFailure::fromSystemError(errno);
        }
        if (wait.count == 0)
            continue;
        int pendingError = 0;
        if (SocketPendingError(sock, &pendingError) < 0)
            return LinkFailure::fromSystemError(errno);
        if (pendingError != 0)
            return LinkFailure::fromSystemError(pendingError);
        // NOTE: poll also reports a failed attempt as writable; only writable without error or hang-up
        // counts as connected.
        if (wait.writable && !wait.broken)
            return {};
        if (wait.broken)
            return LinkFailure::of(LinkError::Refused);
    }
    LinkFailure timedOut = LinkFailure::of(LinkError::TimedOut);
    timedOut.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return timedOut;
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

namespace {

std::int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Within the reply window of the last send, looks for the reply (or a stop) without sleeping.
void spinForReply(DeviceLink* link, int sock)
{
    if (link->replySpin.count() <= 0)
        return;
    while (!link->stopRequested && steadyNanoseconds() < link->replySpinUntil.load(std::memory_order_relaxed)) {
        if (SocketWait(sock, WaitRead | WaitUrgent, std::chrono::milliseconds(0), link->wakeFd.get()).count != 0)
            return;
        std::this_thread::yield();
    }
}

} // namespace

int ReceiveLoop(DeviceLink* link)
{
    // On the heap, once per connection: too big for a thread's stack, and unused between connections.
    const std::size_t chunk = std::clamp<std::size_t>(link->receiveChunk, 1, LINK_RECEIVE_BUFFER_LIMIT);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    const int sock = link->sock;
    for (;;) {
        spinForReply(link, sock);
        WaitResult wait = SocketWait(sock, WaitRead | WaitUrgent, secondsToWait(link->receiveWait), link->wakeFd.get());
        if (wait.count < 0 && !isRetryable(errno))
            break;
        // A wake-up that asks for the connection's end, not for a stop: read on, and the end shows.
        if (wait.woken && link->endRequested.exchange(false)) {
            WakeupClear(link->wakeFd.get());
            // A stop signals after setting its flag: one that came meanwhile is seen here.
            if (link->stopRequested)
                break;
            wait.woken = false;
            wait.readable = true;
        }
        if (wait.urgent) {
            if (link->diagnostics != nullptr) {
                std::fputs("Error on socket, continue\n", link->diagnostics);
                std::fflush(link->diagnostics);
            }
            // Reading the urgent byte clears the condition; left unread it would be reported forever.
            SocketDiscardUrgentByte(sock);
            if (link->onEvent != nullptr)
                link->onEvent(link->userData, LinkEvent::UrgentData, LinkFailure{});
        }
        std::optional<LinkFailure> gone;
        if (wait.broken && !wait.readable) {
            int pendingError = 0;
            gone = SocketPendingError(sock, &pendingError) == 0 && pendingError != 0
                       ? LinkFailure::fromSystemError(pendingError)
                       : LinkFailure::of(LinkError::Closed);
        }
        // While the device keeps sending, a read that filled the chunk is followed by the next at once:
        // more is waiting, and a wait first would cost a system call per chunk.
        for (bool more = wait.readable; more;) {
            more = false;
            const ssize_t count = SocketReceiveStamped(sock, buffer.get(), chunk, &link->chunkArrival);
            if (count > 0) {
                if (link->onData != nullptr)
                    link->onData(link->userData, buffer.get(), static_cast<int>(count));
                more = static_cast<std::size_t>(count) == chunk && !link->stopRequested;
            } else if (count == 0) {
                gone = LinkFailure::of(LinkError::Closed);
            } else if (!isRetryable(errno)) {
                gone = LinkFailure::fromSystemError(errno);
            }
        }
        // On a connection that was up, a timeout is the keep-alive's (or unacknowledged data's) verdict.
        if (gone && gone->systemError == ETIMEDOUT)
            gone->error = LinkError::NoAnswer;
        if (gone) {
            // The device closed or the connection broke: nothing more will come, so the thread ends
            // instead of finding the socket readable again and again. A send that ended the connection
            // is the true reason, whatever the socket says after its shutdown.
            const LinkFailure reason = closeSocket(link, sock).value_or(*gone);
            if (link->onEvent != nullptr)
                link->onEvent(link->userData, LinkEvent::PeerClosed, reason);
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
    if (n < 0 || (payload == nullptr && n > 0))
        return SEND_ERROR;
    return LinkSendFrame(link, {payload, static_cast<std::size_t>(n)}).result;
}

int SendRaw(const std::uint8_t* bytes, int n, DeviceLink* link)
{
    if (n < 0 || (bytes == nullptr && n > 0))
        return SEND_ERROR;
    return LinkSendBytes(link, {bytes, static_cast<std::size_t>(n)}).result;
}

LinkSendResult LinkSendFrame(DeviceLink* link, std::span<const std::uint8_t> payload)
{
    if (payload.size() > MAX_SEND_PAYLOAD)
        return {SEND_ERROR, LinkFailure::fromSystemError(EMSGSIZE)};
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    const std::size_t frameSize = BuildFrame(payload, frame);
    return LinkSendBytes(link, {frame, frameSize});
}

LinkSendResult LinkSendBytes(DeviceLink* link, std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return {SEND_ERROR, LinkFailure::fromSystemError(EMSGSIZE)};
    // Before the bytes go: a fast device answers before the send call returns.
    if (link->replySpin.count() > 0)
        link->replySpinUntil.store(steadyNanoseconds() +
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(link->replySpin).count(),
                                   std::memory_order_relaxed);
    std::lock_guard lock(link->sockMutex);
    const int sock = link->sock;
    if (sock == INVALID_SOCKET)
        return {SEND_ERROR, link->endReason ? link->endReason : LinkFailure::of(LinkError::NotConnected)};
    std::int32_t remainingSeconds = link->sendTimeout;
    // Each send call is non-blocking by itself (MSG_DONTWAIT), so the socket's mode need not be switched
    // back and forth around every frame.
    const SendProgress progress = SendAll(sock, &remainingSeconds, bytes, link->sendRetryWait, link->sendWakeFd.get());
    WakeupClear(link->sendWakeFd.get());
    if (progress.result == static_cast<int>(bytes.size()))
        return {progress.result, {}};
    LinkFailure failure = progress.failure;
    if (failure.error == LinkError::TimedOut || failure.error == LinkError::Cancelled)
        link->peerStalled = true; // it gave up waiting for room: the device is not reading
    failure.bytesSent = static_cast<std::size_t>(progress.bytesSent);
    failure.bytesToSend = bytes.size();
    if (failure.leftPartialFrame() && !link->endReason) {
        // The receive thread sees the shutdown as the end of the stream and reports this reason.
        endLocked(link, sock, failure);
    }
    return {SEND_ERROR, failure};
}

void LinkEnd(DeviceLink* link, const LinkFailure& reason)
{
    std::lock_guard lock(link->sockMutex);
    if (link->sock != INVALID_SOCKET && !link->endReason)
        endLocked(link, link->sock, reason);
}

void LinkCancelSend(DeviceLink* link)
{
    WakeupSignal(link->sendWakeFd.get());
}

int SendWithTimeout(int sock, std::int32_t* remainingSeconds, const std::uint8_t* data, int size,
                    std::int32_t retryWaitSeconds)
{
    if (size < 0 || (data == nullptr && size > 0))
        return SEND_ERROR;
    return SendAll(sock, remainingSeconds, {data, static_cast<std::size_t>(size)}, retryWaitSeconds).result;
}

SendProgress SendAll(int sock, std::int32_t* remainingSeconds, std::span<const std::uint8_t> data,
                     std::int32_t retryWaitSeconds, int cancelFd)
{
    const auto start = Clock::now();
    SendProgress progress;
    const auto failWith = [&progress, start](int result, LinkFailure failure) {
        if (failure.error == LinkError::TimedOut)
            failure.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        progress.result = result;
        progress.failure = failure;
        return progress;
    };
    if (*remainingSeconds < 0)
        return failWith(SEND_TIMEOUT, LinkFailure::of(LinkError::TimedOut));

    // The wait for writability is made only when the first send finds the socket full: a send that
    // goes through proves the socket was writable, and it saves a poll per frame.
    const auto firstWait = *remainingSeconds == 0 ? NO_TIME_LIMIT : secondsToWait(*remainingSeconds);
    const int size = static_cast<int>(data.size());
    bool waitedForWritable = false;
    while (progress.bytesSent < size) {
        const ssize_t count =
            SocketSend(sock, data.data() + progress.bytesSent, static_cast<std::size_t>(size - progress.bytesSent));
        if (count >= 0) {
            progress.bytesSent += static_cast<int>(count);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return failWith(SEND_ERROR, LinkFailure::fromSystemError(errno));
        const bool firstWaitDue = progress.bytesSent == 0 && !waitedForWritable;
        const auto limit = firstWaitDue ? firstWait : secondsToWait(retryWaitSeconds);
        // The limit is on no progress, not on the wait for the system to call the socket writable: that
        // comes only once much of its buffer is free, which a device that reads steadily but slowly may
        // take longer to free than the limit. So the wait is made in slices, and after each a send is
        // tried anyway; only when no byte at all went out for the whole limit does the send give up.
        const auto stalledSince = Clock::now();
        // The slices waited out count as well as the clock: a wait that ends early (a signal) must not
        // turn this into a loop that never sleeps.
        std::chrono::milliseconds sliced{0};
        bool moved = false;
        for (;;) {
            const auto waited =
                std::max(sliced, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stalledSince));
            const auto slice = limit < std::chrono::milliseconds::zero()
                                   ? SEND_PROGRESS_SLICE
                                   : std::clamp(limit - waited, std::chrono::milliseconds::zero(), SEND_PROGRESS_SLICE);
            const WaitResult ready = SocketWait(sock, WaitWrite, slice, cancelFd);
            if (ready.woken)
                return failWith(SEND_ERROR, LinkFailure::of(LinkError::Cancelled));
            if (ready.count < 0)
                return failWith(SEND_ERROR, LinkFailure::fromSystemError(errno));
            if (ready.broken && !ready.writable) {
                int pendingError = 0;
                SocketPendingError(sock, &pendingError);
                return failWith(SEND_ERROR, pendingError != 0 ? LinkFailure::fromSystemError(pendingError)
                                                              : LinkFailure::of(LinkError::Closed));
            }
            if (ready.writable)
                break;
            const ssize_t trickle =
                SocketSend(sock, data.data() + progress.bytesSent, static_cast<std::size_t>(size - progress.bytesSent));
            if (trickle > 0) {
                progress.bytesSent += static_cast<int>(trickle);
                moved = true;
                break;
            }
            if (trickle < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return failWith(SEND_ERROR, LinkFailure::fromSystemError(errno));
            sliced += slice;
            if (limit >= std::chrono::milliseconds::zero() && (sliced >= limit || Clock::now() - stalledSince >= limit))
                return failWith(firstWaitDue ? SEND_TIMEOUT : SEND_ERROR, LinkFailure::of(LinkError::TimedOut));
        }
        waitedForWritable = waitedForWritable || firstWaitDue || moved;
    }

    if (*remainingSeconds != 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        *remainingSeconds -= static_cast<std::int32_t>(elapsed.count());
    }
    progress.result = progress.bytesSent;
    return progress;
}

std::vector<SocketAddress> LinkResolve(DeviceLink* link, const std::string& host, LinkFailure* failure)
{
    if (const auto address = ParseNumericAddress(host, link->port))
        return {*address};
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::vector<SocketAddress> addresses;
        bool noAddress = false;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port = link->port] {
        std::string error;
        bool noAddress = false;
        std::vector<SocketAddress> addresses = ResolveAddresses(host, port, &error, &noAddress);
        std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->noAddress = noAddress;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    const auto limit = link->connectTimeoutMilliseconds > 0
                           ? std::chrono::milliseconds(link->connectTimeoutMilliseconds)
                           : std::chrono::milliseconds(link->connectTimeout * 1000LL);
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(lookup->mutex);
    while (!lookup->finished) {
        // NOTE: the wake-up descriptor is watched, not read: a cancel stays pending for whatever waits next.
        lock.unlock();
        const bool cancelled = WakeupWait(link->wakeFd.get(), std::chrono::milliseconds(10));
        lock.lock();
        if (lookup->finished)
            break;
        if (cancelled) {
            *failure = LinkFailure::of(LinkError::Cancelled);
            return {};
        }
        if (Clock::now() >= deadline) {
            *failure = LinkFailure::of(LinkError::TimedOut);
            failure->milliseconds = static_cast<std::int32_t>(limit.count());
            return {};
        }
    }
    if (lookup->addresses.empty())
        // A text that cannot be a name is a bad address; a name nobody knows is a name not resolved.
        *failure = LinkFailure::of(lookup->noAddress ? LinkError::BadAddress : LinkError::NameNotResolved);
    return lookup->addresses;
}
