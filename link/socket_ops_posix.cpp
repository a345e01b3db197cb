/*
 * Carries out the link's socket work with Linux system calls, reporting most failures as -1 or
 * false with errno left for the caller to read before its next call. Sending and receiving pass
 * MSG_DONTWAIT, so a thread does its waiting in SocketWait, which watches the socket and an
 * optional wake-up descriptor together. A non-blocking connection runs through SocketCreate,
 * SocketSetBlocking, SocketConnect, a SocketWait for writing and then SocketPendingError, which
 * tells how it ended. Connecting, polling and the main transfers go through a replaceable function
 * table; the set-up and closing calls go straight to the system.
 */
#include "socket_ops.h"

#include "socket_address_native.h"
#include "socket_calls_posix.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The table is built on the first call and shared by the whole process. It is returned by
// reference, so an entry replaced through it takes effect from the next socket call on.
PosixSocketCalls& ActivePosixSocketCalls()
{
    static PosixSocketCalls calls;
    return calls;
}

bool SocketStartup()
{
    return true;
}

int SocketCreate(SocketAddress::Family family)
{
    // SOCK_CLOEXEC is set as the socket is made; a separate fcntl would leave a moment in which
    // another thread's fork and exec could inherit it. The socket starts out blocking here, so
    // SocketConnect waits unless SocketSetBlocking is called first.
    return ::socket(NativeFamily(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

void SocketSetBlocking(int socket, bool blocking)
{
    // The flags are read first so that changing O_NONBLOCK keeps the others. If they can't be
    // read, the mode stays as it was and the caller is not told.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0)
        return;
    ::fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

int SocketConnect(int socket, const SocketAddress& address)
{
    sockaddr_storage peer{};
    const int size = ToNativeAddress(address, &peer);
    if (size == 0) {
        // No system call has run yet, so errno is set by hand to let callers treat this like any
        // other failed connect.
        errno = EAFNOSUPPORT;
        return -1;
    }
    // NOTE: an interrupted connect goes on in the background; the readiness wait that follows decides.
    return ActivePosixSocketCalls().connect(socket, reinterpret_cast<const sockaddr*>(&peer),
                                            static_cast<socklen_t>(size));
}

// The limit becomes a deadline on the steady clock, so neither repeated signals nor a change of
// the wall clock stretches the wait.
WaitResult SocketWait(int socket, unsigned interest, std::chrono::milliseconds timeout, int wakeFd)
{
    WaitResult result;
    if (socket < 0) {
        // poll would silently skip a negative descriptor; a wait on no socket is a failure.
        errno = EBADF;
        result.count = -1;
        return result;
    }
    pollfd fds[2]{};
    fds[0].fd = socket;
    // poll reports errors, hang-ups and invalid descriptors without being asked, so even an
    // interest of 0 notices a broken socket.
    fds[0].events = static_cast<short>(((interest & WaitRead) ? POLLIN : 0) | ((interest & WaitWrite) ? POLLOUT : 0) |
                                       ((interest & WaitUrgent) ? POLLPRI : 0));
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    const nfds_t count = wakeFd >= 0 ? 2 : 1;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    int ready = 0;
    for (;;) {
        int waitMs = -1;
        if (timeout >= std::chrono::milliseconds::zero()) {
            // Rounding up turns 0.4 ms left into 1 rather than 0, so poll does not return before
            // the deadline. The clamp matters after a late interruption: 3 ms overdue gives -3,
            // which poll would take as no limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        ready = ActivePosixSocketCalls().poll(fds, count, waitMs);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    if (ready < 0) {
        result.count = -1;
        return result;
    }
    // poll counts a closed descriptor as ready, so without this check the caller would see a
    // success with no flag set.
    if (fds[0].revents & POLLNVAL) {
        errno = EBADF;
        result.count = -1;
        return result;
    }
    // The count covers both descriptors: it is 1 when only the wake-up fired, so look at the flags
    // to learn what happened.
    result.count = ready;
    result.readable = (fds[0].revents & POLLIN) != 0;
    result.writable = (fds[0].revents & POLLOUT) != 0;
    result.urgent = (fds[0].revents & POLLPRI) != 0;
    // Can be set together with readable, when bytes that came before the hang-up are still unread.
    result.broken = (fds[0].revents & (POLLERR | POLLHUP)) != 0;
    result.woken = wakeFd >= 0 && (fds[1].revents & POLLIN) != 0;
    return result;
}

// Leaves *endpoints untouched when either query fails, as getpeername does on a socket that is not
// connected.
bool SocketEndpoints(int socket, ConnectionEndpoints* endpoints)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
        return false;
    endpoints->local = FromNativeAddress(reinterpret_cast<const sockaddr*>(&local));
    endpoints->peer = FromNativeAddress(reinterpret_cast<const sockaddr*>(&peer));
    return endpoints->known();
}

SocketAddress SocketLocalAddress(int socket)
{
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return {};
    return FromNativeAddress(reinterpret_cast<const sockaddr*>(&local));
}

// Reading SO_ERROR also clears it, so keep the value: a second query would report 0. A return of 0
// means only that the query worked; the outcome of the connect is in *error.
int SocketPendingError(int socket, int* error)
{
    socklen_t size = sizeof *error;
    return ActivePosixSocketCalls().getsockopt(socket, SOL_SOCKET, SO_ERROR, error, &size);
}

ssize_t SocketSend(int socket, const void* data, std::size_t size)
{
    // NOTE: no MSG_DONTROUTE. Linux honours it and would refuse a device behind a router; engineers
    // reach devices on other subnets too.
    for (;;) {
        // May take less than size, and the caller then sends the rest. A full send buffer gives -1
        // with EAGAIN. Retrying after EINTR repeats nothing, because send reports it only when no
        // byte was taken.
        const ssize_t sent = ActivePosixSocketCalls().send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || errno != EINTR)
            return sent;
    }
}

ssize_t SocketReceive(int socket, void* buffer, std::size_t size)
{
    for (;;) {
        // For a non-zero size, 0 means end of stream, while -1 with EAGAIN means nothing has
        // arrived yet.
        const ssize_t received = ActivePosixSocketCalls().recv(socket, buffer, size, MSG_DONTWAIT);
        if (received >= 0 || errno != EINTR)
            return received;
    }
}

bool SocketStampArrivals(int socket)
{
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

bool SocketNoDelay(int socket)
{
    const int on = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// An idle of 2500 ms, an interval of 1000 ms and 3 probes become 3 s, 1 s and 3, so the limit for
// unacknowledged data is (3 + 1 * 3) * 1000 = 6000 ms.
bool SocketKeepAlive(int socket, std::chrono::milliseconds idle, std::chrono::milliseconds interval, int count)
{
    const auto seconds = [](std::chrono::milliseconds time) {
        // At least one second, because the kernel refuses 0 for these options.
        return static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(time).count()));
    };
    const int on = 1;
    const int idleSeconds = seconds(idle);
    const int intervalSeconds = seconds(interval);
    const int probes = std::max(1, count);
    // Unacknowledged data is given up on after as long as silence is: a send into a vanished device
    // fails as soon as an idle connection would, not after the system's quarter of an hour.
    const unsigned userTimeout = static_cast<unsigned>((idleSeconds + intervalSeconds * probes) * 1000);
    // Stops at the first refusal, and the settings made before it stay in force.
    return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) == 0;
}

// *settings is written even when a query fails, with 0 for what was not read, so test the result
// before using it.
bool SocketKeepAliveSettings(int socket, KeepAliveSettings* settings)
{
    int on = 0;
    int idle = 0;
    int interval = 0;
    int count = 0;
    socklen_t size = sizeof(int);
    const bool read = ::getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, &size) == 0 &&
                      ::getsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size) == 0 &&
                      ::getsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size) == 0 &&
                      ::getsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, &size) == 0;
    *settings = {on != 0, idle * 1000LL, interval * 1000LL, count};
    return read;
}

ssize_t SocketReceiveStamped(int socket, void* buffer, std::size_t size, std::int64_t* arrival)
{
    *arrival = 0;
    iovec piece{buffer, size};
    // Room for one timestamp, aligned because the system writes a cmsghdr at its start.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
        // Rebuilt for each attempt, since recvmsg overwrites fields of the header such as the
        // control length.
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t received = ActivePosixSocketCalls().recvmsg(socket, &message, MSG_DONTWAIT);
        if (received < 0 && errno == EINTR)
            continue;
        // At end of stream or on failure there are no new bytes to date, so *arrival keeps its 0.
        if (received > 0) {
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp{};
                    // Copied out because the control data need not be aligned for a timespec. A
                    // stamp of 2 s and 5 ns becomes 2000000005.
                    std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
                    *arrival = static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
                }
            }
        }
        return received;
    }
}

ssize_t SocketDiscardUrgentByte(int socket)
{
    // The urgent byte is fetched apart from the ordinary stream, whose unread data stays in place.
    char byte = 0;
    return ::recv(socket, &byte, 1, MSG_OOB | MSG_DONTWAIT);
}

bool SocketPeerGone(int socket)
{
    char byte = 0;
    // Peeking leaves the byte for the next receive. 0 is the end of the stream and would-block is
    // a quiet but live peer; a positive result means data is still unread, even if the peer has
    // closed behind it.
    const ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool SocketShutdownWakesWaits()
{
    return true;
}

// The descriptor stays open, so a thread waiting on it wakes without its number being reused under
// it. SocketClose must still follow.
void SocketShutdown(int socket)
{
    ::shutdown(socket, SHUT_RDWR);
}

void SocketShutdownSend(int socket)
{
    ::shutdown(socket, SHUT_WR);
}

void SocketClose(int socket)
{
    // Don't retry close on EINTR: the descriptor is gone either way on Linux.
    if (socket >= 0)
        ::close(socket);
}

void SocketAbort(int socket)
{
    // A zero linger time makes close send a reset and drop what is unsent.
    const linger abortive{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    SocketClose(socket);
}

long SocketUnacknowledgedBytes(int socket)
{
    // NOTE: on a TCP socket Linux's TIOCOUTQ (SIOCOUTQ) counts what is unsent and what is sent but not
    // yet acknowledged.
    int queued = 0;
    return ::ioctl(socket, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

// IPV6_V6ONLY is left alone, so the system's default decides whether a listener on "::" also takes
// IPv4.
int SocketListen(const SocketAddress& address, int backlog)
{
    sockaddr_storage local{};
    const int size = ToNativeAddress(address, &local);
    if (size == 0) {
        errno = EAFNOSUPPORT;
        return INVALID_SOCKET;
    }
    const int socket = SocketCreate(address.family);
    if (socket < 0)
        return INVALID_SOCKET;
    const int enable = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), static_cast<socklen_t>(size)) < 0 ||
        ::listen(socket, backlog) < 0) {
        // Saved because close may overwrite errno, and the caller needs the reason bind or listen
        // failed.
        const int error = errno;
        ::close(socket);
        errno = error;
        return INVALID_SOCKET;
    }
    return socket;
}

int SocketAccept(int listenSocket)
{
    for (;;) {
        // The close-on-exec flag is asked for again because an accepted socket does not inherit it
        // from the listener.
        const int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0 || errno != EINTR)
            return socket;
    }
}

ssize_t SocketSendUrgent(int socket, std::uint8_t byte)
{
    // Without MSG_DONTWAIT this follows the socket's own mode, so on a blocking socket it can wait
    // for buffer space.
    return ::send(socket, &byte, 1, MSG_OOB | MSG_NOSIGNAL);
}

int WakeupCreate()
{
    // Non-blocking, so that WakeupClear returns at once when no signal is pending.
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void WakeupSignal(int wakeFd)
{
    // An eventfd takes 8-byte values and adds them up. Three signals leave 3, and a single
    // WakeupClear removes them all, so a woken thread can't count on one wake-up per signal.
    const std::uint64_t one = 1;
    // The counter only grows until the descriptor is closed, so the write cannot block or fail usefully.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
}

void WakeupClear(int wakeFd)
{
    std::uint64_t count = 0;
    // Reading an eventfd resets its counter; EAGAIN means nothing was pending.
    [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
}

// Leaves the signal pending; WakeupClear takes it. A negative timeout is clamped to a single
// immediate check, unlike in SocketWait, where it means no limit.
bool WakeupWait(int wakeFd, std::chrono::milliseconds timeout)
{
    // poll ignores a negative descriptor and would just sleep through the whole timeout.
    if (wakeFd < 0)
        return false;
    pollfd fd{wakeFd, POLLIN, 0};
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready >= 0)
            return ready > 0 && (fd.revents & POLLIN) != 0;
        if (errno != EINTR)
            return false;
    }
}
