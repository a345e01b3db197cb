#include "device_server.h"

#include "device_link.h"
#include "socket_ops.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

using Clock = std::chrono::steady_clock;

DeviceServer::DeviceServer(ReplyScript script, std::FILE* report)
    : m_script(std::move(script)), m_report(report), m_wake(WakeupCreate()), m_restartWake(WakeupCreate())
{}

DeviceServer::~DeviceServer()
{
    stop();
    if (m_serveThread.joinable())
        m_serveThread.join();
    for (Worker& worker : m_workers)
        if (worker.thread.joinable())
            worker.thread.join();
    SocketClose(m_listener);
    SocketClose(m_wake);
    SocketClose(m_restartWake);
}

bool DeviceServer::listen(const std::string& address, std::uint16_t port, std::string* error)
{
    // An IPv6 address may come in brackets, as it is written with a port.
    const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
    const auto parsed = ParseNumericAddress(bracketed ? address.substr(1, address.size() - 2) : address, port);
    if (!parsed) {
        *error = "not an address: " + address;
        return false;
    }
    m_listener = SocketListen(*parsed, 16);
    if (m_listener < 0) {
        *error = "cannot listen on " + FormatEndpoint(*parsed) + ": " + std::strerror(errno);
        return false;
    }
    m_endpoint = FormatEndpoint(*parsed);
    m_address = *parsed;
    m_listenedAt = Clock::now().time_since_epoch().count();
    return true;
}

void DeviceServer::start(int clients, long connections)
{
    m_serveThread = std::thread([this, clients, connections] { serve(clients, connections); });
}

void DeviceServer::stop()
{
    m_stopped = true;
    WakeupSignal(m_wake);
    WakeupSignal(m_restartWake);
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}

// Call with m_mutex held. A worker sets done under that mutex, so once done is seen here the
// worker has let go of it and the join cannot deadlock.
void DeviceServer::reapFinished()
{
    for (auto worker = m_workers.begin(); worker != m_workers.end();) {
        if (worker->done) {
            worker->thread.join();
            worker = m_workers.erase(worker);
        } else {
            ++worker;
        }
    }
}

void DeviceServer::serve(int clients, long connections)
{
    const bool numbered = clients > 1;
    while (!m_stopped && (connections < 0 || m_accepted < connections)) {
        {
            // A further client waits in the listen queue until one of those served leaves.
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopped || m_active < clients; });
            if (m_stopped)
                break;
        }
        const WaitResult ready = SocketWait(m_listener, WaitRead, NO_TIME_LIMIT, m_restartWake);
        if (m_stopped)
            break;
        if (ready.woken) {
            if (!restart())
                break;
            continue;
        }
        UniqueFd connection(SocketAccept(m_listener));
        if (!connection) {
            if (m_report != nullptr)
                std::fprintf(m_report, "accept failed: %s\n", std::strerror(errno));
            WakeupWait(m_wake, std::chrono::milliseconds(100)); // e.g. out of descriptors: don't spin
            continue;
        }
        SocketNoDelay(connection.get()); // each reply frame goes out as the rule sends it
        const long number = ++m_accepted;
        std::lock_guard lock(m_mutex);
        reapFinished();
        ++m_active;
        Worker& worker = m_workers.emplace_back();
        worker.thread = std::thread([this, fd = connection.release(), number, numbered, &worker] {
            serveConnection(fd, number, numbered);
            std::lock_guard done(m_mutex);
            --m_active;
            worker.done = true;
            m_changed.notify_all();
        });
    }
    // With a count of connections, the last ones are served to their end.
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopped || m_active == 0; });
}

void DeviceServer::requestRestart(std::chrono::milliseconds duration)
{
    std::lock_guard lock(m_mutex);
    m_restartFor = duration;
    // The others end as the device's reboot would end them; each worker closes its own.
    for (const int other : m_connections)
        SocketShutdown(other);
    WakeupSignal(m_restartWake);
}

bool DeviceServer::restart()
{
    std::optional<std::chrono::milliseconds> away;
    {
        std::lock_guard lock(m_mutex);
        away.swap(m_restartFor);
        WakeupClear(m_restartWake);
    }
    if (!away)
        return !m_stopped;
    // Clients knocking meanwhile are refused, as at a device whose port is not open yet.
    SocketClose(m_listener);
    m_listener = -1;
    if (WakeupWait(m_wake, *away))
        return false;
    m_listener = SocketListen(m_address, 16);
    m_listenedAt = Clock::now().time_since_epoch().count();
    if (m_listener < 0) {
        if (m_report != nullptr)
            std::fprintf(m_report, "cannot listen again on %s: %s\n", m_endpoint.c_str(), std::strerror(errno));
        return false;
    }
    if (m_report != nullptr) {
        std::fprintf(m_report, "listening again on %s\n", m_endpoint.c_str());
        std::fflush(m_report);
    }
    return true;
}

void DeviceServer::serveConnection(int fd, long number, bool numbered)
{
    UniqueFd connection(fd);
    {
        std::lock_guard lock(m_mutex);
        m_connections.push_back(fd);
    }
    // Out of the list before the descriptor is closed, so a restart never shuts a reused one down.
    struct Unlisted {
        DeviceServer& server;
        int fd;
        ~Unlisted()
        {
            std::lock_guard lock(server.m_mutex);
            std::erase(server.m_connections, fd);
        }
    } unlisted{*this, fd};
    if (m_report != nullptr)
        std::fprintf(m_report, "connection %ld opened\n", number);
    // Built step by step: GCC 12 at -O3 warns falsely on a chain of string additions here.
    std::string prefix;
    if (numbered) {
        prefix = "[";
        prefix += std::to_string(number);
        prefix += "] ";
    }
    if (m_upstream) {
        relayConnection(std::move(connection), prefix);
        if (m_report != nullptr)
            std::fprintf(m_report, "connection %ld closed\n", number);
        return;
    }
    DeviceSession session(m_script, m_report, prefix);
    bool reading = true;
    std::uint8_t buffer[4096];
    while (!m_stopped) {
        const auto next = session.nextDue();
        const auto timeout = next
                                 // Rounded up: a wait rounded down to 0 ms would poll until the frame is due.
                                 ? std::max(std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()),
                                            std::chrono::milliseconds(0))
                                 : NO_TIME_LIMIT;
        if (reading) {
            const WaitResult ready = SocketWait(connection.get(), WaitRead, timeout, m_wake);
            if (ready.count < 0 || ready.woken)
                break;
            if (ready.readable || ready.broken) {
                const ssize_t received = SocketReceive(connection.get(), buffer, sizeof buffer);
                if (received == 0)
                    break;
                if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    break;
                if (received > 0 &&
                    !carryOut(connection, session, session.receive(buffer, static_cast<int>(received)), &reading))
                    break;
            }
        } else {
            // Not reading: only a stop, the next unsolicited frame or the client going away ends the wait.
            // Linux reports a reset to the wait itself; Windows does not, so a look once a second (at
            // what arrived, without reading it) finds a client that reset.
            constexpr std::chrono::milliseconds LOOK{1000};
            const auto wait = timeout < std::chrono::milliseconds::zero() ? LOOK : std::min(timeout, LOOK);
            const WaitResult ready = SocketWait(connection.get(), 0, wait, m_wake);
            if (ready.count < 0 || ready.woken || ready.broken || SocketPeerGone(connection.get()))
                break;
        }
        if (next && Clock::now() >= *next && !carryOut(connection, session, session.due(Clock::now()), &reading))
            break;
    }
    connection.reset();
    if (m_report != nullptr)
        std::fprintf(m_report, "connection %ld closed\n", number);
}

bool DeviceServer::carryOut(UniqueFd& connection, DeviceSession& session, const DeviceActions& actions, bool* reading)
{
    for (const DeviceAction& action : actions) {
        session.reportAction(action);
        switch (action.kind) {
        case DeviceAction::Kind::Send:
            if (!sendAll(connection.get(), action.bytes))
                return false;
            break;
        case DeviceAction::Kind::Pause:
        case DeviceAction::Kind::Stall:
            if (WakeupWait(m_wake, action.duration))
                return false;
            break;
        case DeviceAction::Kind::Close: connection.reset(); return false;
        case DeviceAction::Kind::Reset: resetAfterReplies(connection); return false;
        case DeviceAction::Kind::Restart: requestRestart(action.duration); return false;
        case DeviceAction::Kind::StopReading: *reading = false; break;
        }
    }
    return true;
}

namespace {

// How one direction of a relayed connection ended.
enum class Ending { Running, Closed, Reset, Failed, Stopped };

} // namespace

// Two threads, one a direction, each waiting for its side to send and passing on what came; a side that
// closes is closed on the other side too (its FIN passed on, the other direction still running), and a
// side that resets ends both with a reset of the other. A wake-up of the connection's own ends the
// other direction's wait.
void DeviceServer::relayConnection(UniqueFd client, const std::string& prefix)
{
    const std::string upstreamName = FormatEndpoint(*m_upstream);
    UniqueFd device(SocketCreate(m_upstream->family));
    bool connected = static_cast<bool>(device);
    int why = errno;
    if (connected) {
        SocketSetBlocking(device.get(), false);
        SocketNoDelay(device.get()); // what a side sends is passed on as it came, not held back
    }
    if (connected && SocketConnect(device.get(), *m_upstream) < 0 && errno != EINPROGRESS && errno != EAGAIN &&
        errno != EWOULDBLOCK) {
        connected = false;
        why = errno;
    }
    if (connected) {
        const WaitResult ready = SocketWait(device.get(), WaitWrite, std::chrono::seconds(15), m_wake);
        int pending = 0;
        connected = ready.count > 0 && !ready.woken && SocketPendingError(device.get(), &pending) == 0 && pending == 0;
        why = ready.count == 0 ? ETIMEDOUT : pending != 0 ? pending : errno;
    }
    if (!connected) {
        if (m_report != nullptr)
            std::fprintf(m_report, "%scannot reach the device at %s: %s\n", prefix.c_str(), upstreamName.c_str(),
                         LinkFailure::fromSystemError(why).describe().c_str());
        // The client learns at once that there is no device behind the relay.
        SocketAbort(client.release());
        return;
    }
    if (m_report != nullptr)
        std::fprintf(m_report, "%srelaying to %s\n", prefix.c_str(), upstreamName.c_str());
    if (m_recorder != nullptr) {
        // The client's end and the device's, as a console's record names its connection.
        ConnectionEndpoints ends;
        SocketEndpoints(client.get(), &ends);
        std::swap(ends.local, ends.peer);
        ends.peer = *m_upstream;
        m_recorder->connected(upstreamName, ends);
    }
    UniqueFd wake(WakeupCreate());
    std::mutex reportMutex;
    std::atomic<int> firstToEnd{0}; // 1 the client, 2 the device
    const auto ending = [&firstToEnd](bool fromDevice, Ending how) {
        int none = 0;
        firstToEnd.compare_exchange_strong(none, fromDevice ? 2 : 1);
        return how;
    };
    const auto pass = [&](int from, int to, const char* fromName, const char* toName, bool fromDevice) {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            const WaitResult ready = SocketWait(from, WaitRead, NO_TIME_LIMIT, wake.get());
            if (ready.woken || m_stopped)
                return Ending::Stopped;
            if (ready.count < 0)
                return Ending::Failed;
            const ssize_t got = SocketReceive(from, buffer.data(), buffer.size());
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (got == 0) {
                std::lock_guard lock(reportMutex);
                if (m_report != nullptr)
                    std::fprintf(m_report, "%sthe %s closed its side; closing the %s's\n", prefix.c_str(), fromName,
                                 toName);
                SocketShutdownSend(to);
                return ending(fromDevice, Ending::Closed);
            }
            if (got < 0) {
                const bool reset = errno == ECONNRESET || errno == ECONNABORTED;
                std::lock_guard lock(reportMutex);
                if (m_report != nullptr)
                    std::fprintf(m_report, "%sthe %s %s; resetting the %s's side\n", prefix.c_str(), fromName,
                                 reset ? "reset the connection"
                                       : ("failed: " + LinkFailure::fromSystemError(errno).describe()).c_str(),
                                 toName);
                WakeupSignal(wake.get());
                return ending(fromDevice, Ending::Reset);
            }
            if (m_recorder != nullptr) {
                const std::span<const std::uint8_t> bytes{buffer.data(), static_cast<std::size_t>(got)};
                fromDevice ? m_recorder->fromDevice(bytes) : m_recorder->fromClient(bytes);
            }
            std::int32_t budget = 0; // no limit: the relay waits for as long as the other side does
            const SendProgress sent =
                SendAll(to, &budget, {buffer.data(), static_cast<std::size_t>(got)}, 3, wake.get());
            if (sent.bytesSent != got) {
                std::lock_guard lock(reportMutex);
                if (m_report != nullptr)
                    std::fprintf(m_report, "%sthe %s took %d of %zd bytes (%s); resetting both sides\n", prefix.c_str(),
                                 toName, sent.bytesSent, got, sent.failure.describe().c_str());
                WakeupSignal(wake.get());
                return Ending::Reset;
            }
        }
    };
    Ending upstreamEnding = Ending::Running;
    std::thread toDevice([&] { upstreamEnding = pass(client.get(), device.get(), "client", "device", false); });
    const Ending downstreamEnding = pass(device.get(), client.get(), "device", "client", true);
    if (downstreamEnding == Ending::Reset || downstreamEnding == Ending::Stopped)
        WakeupSignal(wake.get());
    toDevice.join();
    // The record ends as the side that ended first ended it.
    if (m_recorder != nullptr) {
        const bool byDevice = firstToEnd == 2;
        m_recorder->ended(byDevice, (byDevice ? downstreamEnding : upstreamEnding) == Ending::Reset);
    }
    // A reset on either side is passed on as a reset: closing would send a FIN, as if all were well.
    if (downstreamEnding == Ending::Reset)
        SocketAbort(client.release());
    if (upstreamEnding == Ending::Reset)
        SocketAbort(device.release());
}

// A reset throws away what the socket still holds, so the replies reported before it are given time to
// reach the client first (bounded: a client that reads nothing would hold the reset back for ever), and
// what the reset discards after all is reported, byte for byte.
void DeviceServer::resetAfterReplies(UniqueFd& connection)
{
    const auto deadline = Clock::now() + resetDrainLimit;
    auto interval = std::chrono::milliseconds(1);
    long left = SocketUnacknowledgedBytes(connection.get());
    while (left > 0 && Clock::now() < deadline) {
        if (WakeupWait(m_wake, interval))
            break;
        interval = std::min(interval * 2, std::chrono::milliseconds(20));
        left = SocketUnacknowledgedBytes(connection.get());
    }
    if (m_report != nullptr) {
        if (left > 0)
            std::fprintf(m_report, "the reset discards %ld bytes the client had not taken\n", left);
        else if (left < 0)
            std::fprintf(m_report,
                         "the reset discards whatever the system had not yet sent (it does not say how much)\n");
    }
    SocketAbort(connection.release());
}

// A reply that has been reported as sent must reach the client: the link's own SendAll goes on where a
// partial send stopped and waits on progress, not on the system calling the socket writable (which a
// steady slow reader, the paced console, may take minutes to earn), so a client is dropped only when
// not a byte went out for the limit. A stop ends the wait at once.
bool DeviceServer::sendAll(int connection, const std::vector<std::uint8_t>& bytes)
{
    const auto limit = static_cast<std::int32_t>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(slowClientLimit).count()));
    std::int32_t budget = limit;
    const SendProgress progress = SendAll(connection, &budget, bytes, limit, m_wake);
    if (progress.failure.error == LinkError::TimedOut && m_report != nullptr)
        std::fprintf(m_report, "the client read nothing for %d s; dropping it\n", static_cast<int>(limit));
    return progress.bytesSent == static_cast<int>(bytes.size());
}
