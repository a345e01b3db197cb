#include "socket_ops.h"

#include "socket_address_native.h"

// The Winsock 2 backend. Sockets travel as int: Windows hands out socket handles that fit in 32 bits,
// and -1 stays the failure value. Every failure sets errno from WSAGetLastError, so the link and the
// tools test EAGAIN, EINTR, EBADF and EPIPE as they do on POSIX.

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

// NOTE: past winsock2.h, INVALID_SOCKET is Winsock's unsigned macro; these are the two failure values.
constexpr SOCKET NO_SOCKET = ~SOCKET(0);
constexpr int FAILED_SOCKET = -1;

SOCKET handle(int socket)
{
    return socket < 0 ? NO_SOCKET : static_cast<SOCKET>(socket);
}

int errnoFor(int wsaError)
{
    switch (wsaError) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAEALREADY: return EAGAIN;
    case WSAEINTR: return EINTR;
    case WSAENOTSOCK:
    case WSAEBADF:
    case WSANOTINITIALISED: return EBADF;
    case WSAESHUTDOWN: return EPIPE;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENETRESET: return ENETRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENOTCONN: return ENOTCONN;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENETUNREACH: return ENETUNREACH;
    default: return EIO;
    }
}

// Sets errno from the last Winsock error and returns -1, the failure value of every wrapper.
int failed()
{
    errno = errnoFor(::WSAGetLastError());
    return -1;
}

void setNonBlocking(SOCKET socket, bool nonBlocking)
{
    u_long mode = nonBlocking ? 1 : 0;
    ::ioctlsocket(socket, FIONBIO, &mode);
}

bool g_started = false;

void startWinsock()
{
    WSADATA data{};
    g_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    if (g_started)
        std::atexit([] { ::WSACleanup(); });
}

bool ensureStarted()
{
    static std::once_flag once;
    std::call_once(once, startWinsock);
    if (!g_started)
        errno = EIO;
    return g_started;
}

// A new socket that child processes do not inherit; NO_SOCKET with errno set on failure.
SOCKET openSocket(int type, int protocol, int family = AF_INET)
{
    if (!ensureStarted())
        return NO_SOCKET;
    const SOCKET socket =
        ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == NO_SOCKET)
        failed();
    return socket;
}

sockaddr_in endpoint(in_addr address, std::uint16_t port)
{
    sockaddr_in value{};
    value.sin_family = AF_INET;
    value.sin_port = htons(port);
    value.sin_addr = address;
    return value;
}

timeval toTimeval(std::chrono::milliseconds wait)
{
    timeval value{};
    value.tv_sec = static_cast<long>(wait.count() / 1000);
    value.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
    return value;
}

} // namespace

bool SocketStartup()
{
    return ensureStarted();
}

int SocketCreate(SocketAddress::Family family)
{
    const SOCKET socket = openSocket(SOCK_STREAM, IPPROTO_TCP, NativeFamily(family));
    if (socket == NO_SOCKET)
        return FAILED_SOCKET;
    // Never blocking, so the calls below need no MSG_DONTWAIT.
    setNonBlocking(socket, true);
    return static_cast<int>(socket);
}

void SocketSetBlocking(int socket, bool blocking)
{
    setNonBlocking(handle(socket), !blocking);
}

int SocketConnect(int socket, const SocketAddress& address)
{
    sockaddr_storage peer{};
    const int size = ToNativeAddress(address, &peer);
    if (size == 0) {
        errno = EAFNOSUPPORT;
        return FAILED_SOCKET;
    }
    if (::connect(handle(socket), reinterpret_cast<const sockaddr*>(&peer), size) == SOCKET_ERROR)
        return failed();
    return 0;
}

WaitResult SocketWait(int socket, unsigned interest, std::chrono::milliseconds timeout, int wakeFd)
{
    WaitResult result;
    if (socket < 0) {
        errno = EBADF;
        result.count = -1;
        return result;
    }
    // NOTE: select, not WSAPoll: WSAPoll before Windows 10 version 2004 never reports a refused connect.
    // select's error set means a failed connect while one is pending, and urgent data once connected.
    const SOCKET target = handle(socket);
    fd_set readSet;
    fd_set writeSet;
    fd_set errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    if (interest & WaitRead)
        FD_SET(target, &readSet);
    if (interest & WaitWrite)
        FD_SET(target, &writeSet);
    FD_SET(target, &errorSet);
    if (wakeFd >= 0)
        FD_SET(handle(wakeFd), &readSet);

    timeval limit{};
    if (timeout >= std::chrono::milliseconds::zero())
        limit = toTimeval(timeout);
    const int ready =
        ::select(0, &readSet, &writeSet, &errorSet, timeout >= std::chrono::milliseconds::zero() ? &limit : nullptr);
    if (ready == SOCKET_ERROR) {
        result.count = failed();
        return result;
    }
    result.readable = FD_ISSET(target, &readSet) != 0;
    result.writable = FD_ISSET(target, &writeSet) != 0;
    const bool error = FD_ISSET(target, &errorSet) != 0;
    if (interest & WaitUrgent)
        result.urgent = error;
    else
        result.broken = error;
    result.woken = wakeFd >= 0 && FD_ISSET(handle(wakeFd), &readSet) != 0;
    result.count = (result.readable || result.writable || error ? 1 : 0) + (result.woken ? 1 : 0);
    return result;
}

bool SocketEndpoints(int socket, ConnectionEndpoints* endpoints)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    int localSize = sizeof local;
    int peerSize = sizeof peer;
    if (::getsockname(handle(socket), reinterpret_cast<sockaddr*>(&local), &localSize) == SOCKET_ERROR ||
        ::getpeername(handle(socket), reinterpret_cast<sockaddr*>(&peer), &peerSize) == SOCKET_ERROR)
        return false;
    endpoints->local = FromNativeAddress(reinterpret_cast<const sockaddr*>(&local));
    endpoints->peer = FromNativeAddress(reinterpret_cast<const sockaddr*>(&peer));
    return endpoints->known();
}

SocketAddress SocketLocalAddress(int socket)
{
    sockaddr_storage local{};
    int size = sizeof local;
    if (::getsockname(handle(socket), reinterpret_cast<sockaddr*>(&local), &size) == SOCKET_ERROR)
        return {};
    return FromNativeAddress(reinterpret_cast<const sockaddr*>(&local));
}

int SocketPendingError(int socket, int* error)
{
    int value = 0;
    int size = sizeof value;
    if (::getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &size) == SOCKET_ERROR)
        return failed();
    *error = value == 0 ? 0 : errnoFor(value);
    return 0;
}

ssize_t SocketSend(int socket, const void* data, std::size_t size)
{
    // Winsock raises no signal for a closed peer, and the socket is non-blocking (see SocketCreate).
    const int length = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    const int sent = ::send(handle(socket), static_cast<const char*>(data), length, 0);
    return sent == SOCKET_ERROR ? failed() : sent;
}

ssize_t SocketReceive(int socket, void* buffer, std::size_t size)
{
    const int length = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    const int received = ::recv(handle(socket), static_cast<char*>(buffer), length, 0);
    return received == SOCKET_ERROR ? failed() : received;
}

// The per-socket keep-alive options of Windows 10 (ws2ipdef.h), in seconds; older systems take
// SIO_KEEPALIVE_VALS, in milliseconds, with their own count of probes.
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif

bool SocketNoDelay(int socket)
{
    const BOOL on = TRUE;
    return ::setsockopt(handle(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool SocketKeepAlive(int socket, std::chrono::milliseconds idle, std::chrono::milliseconds interval, int count)
{
    const auto seconds = [](std::chrono::milliseconds time) {
        return static_cast<DWORD>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(time).count()));
    };
    const BOOL on = TRUE;
    if (::setsockopt(handle(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return false;
    const DWORD idleSeconds = seconds(idle);
    const DWORD intervalSeconds = seconds(interval);
    const DWORD probes = static_cast<DWORD>(std::max(1, count));
    const auto set = [socket](int option, DWORD value) {
        return ::setsockopt(handle(socket), IPPROTO_TCP, option, reinterpret_cast<const char*>(&value), sizeof value) ==
               0;
    };
    if (set(TCP_KEEPALIVE, idleSeconds) && set(TCP_KEEPINTVL, intervalSeconds) && set(TCP_KEEPCNT, probes))
        return true;
    // Older systems (and Wine) send their own ten probes: spread over the same time instead.
    tcp_keepalive values{1, idleSeconds * 1000, std::max<DWORD>(1, intervalSeconds * probes * 1000 / 10)};
    DWORD returned = 0;
    return ::WSAIoctl(handle(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                      nullptr) == 0;
}

bool SocketKeepAliveSettings(int socket, KeepAliveSettings* settings)
{
    BOOL on = FALSE;
    int size = sizeof on;
    DWORD idle = 0;
    DWORD interval = 0;
    DWORD count = 0;
    const auto get = [socket](int option, DWORD* value) {
        int length = sizeof *value;
        return ::getsockopt(handle(socket), IPPROTO_TCP, option, reinterpret_cast<char*>(value), &length) == 0;
    };
    const bool read =
        ::getsockopt(handle(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &size) == 0 &&
        get(TCP_KEEPALIVE, &idle) && get(TCP_KEEPINTVL, &interval) && get(TCP_KEEPCNT, &count);
    *settings = {on != FALSE, idle * 1000LL, interval * 1000LL, static_cast<int>(count)};
    return read;
}

// NOTE: Windows stamps no TCP arrivals: the time of the receive stands for them.
bool SocketStampArrivals(int)
{
    return false;
}

ssize_t SocketReceiveStamped(int socket, void* buffer, std::size_t size, std::int64_t* arrival)
{
    *arrival = 0;
    return SocketReceive(socket, buffer, size);
}

ssize_t SocketDiscardUrgentByte(int socket)
{
    char byte = 0;
    const int received = ::recv(handle(socket), &byte, 1, MSG_OOB);
    return received == SOCKET_ERROR ? failed() : received;
}

bool SocketPeerGone(int socket)
{
    char byte = 0;
    // The socket is non-blocking: a peek with nothing to read fails with WSAEWOULDBLOCK.
    const int peeked = ::recv(handle(socket), &byte, 1, MSG_PEEK);
    if (peeked != SOCKET_ERROR)
        return peeked == 0;
    const int error = ::WSAGetLastError();
    return error != WSAEWOULDBLOCK && error != WSAEINTR && error != WSAEMSGSIZE;
}

// NOTE: a socket shut down on this side is not reported readable until the peer answers.
bool SocketShutdownWakesWaits()
{
    return false;
}

void SocketShutdown(int socket)
{
    ::shutdown(handle(socket), SD_BOTH);
}

void SocketShutdownSend(int socket)
{
    ::shutdown(handle(socket), SD_SEND);
}

void SocketClose(int socket)
{
    if (socket >= 0)
        ::closesocket(handle(socket));
}

long SocketUnacknowledgedBytes(int)
{
    return -1;
}

void SocketAbort(int socket)
{
    // A zero linger time makes closesocket send a reset and drop what is unsent.
    const linger abortive{1, 0};
    ::setsockopt(handle(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    SocketClose(socket);
}

int SocketListen(const SocketAddress& address, int backlog)
{
    sockaddr_storage local{};
    const int size = ToNativeAddress(address, &local);
    if (size == 0) {
        errno = EAFNOSUPPORT;
        return FAILED_SOCKET;
    }
    const SOCKET socket = openSocket(SOCK_STREAM, IPPROTO_TCP, NativeFamily(address.family));
    if (socket == NO_SOCKET)
        return FAILED_SOCKET;
    // NOTE: Windows' SO_REUSEADDR would let a second server take a port that one already listens on;
    // SO_EXCLUSIVEADDRUSE refuses that, and Windows binds over closed connections anyway. The listener
    // stays blocking, so the accept of a server loop waits.
    const BOOL exclusive = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (address.isIpv6()) {
        // Windows listens on IPv6 alone unless told; "::" then takes IPv4 connections as on Linux.
        const DWORD v6only = 0;
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
    }
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), size) == SOCKET_ERROR ||
        ::listen(socket, backlog) == SOCKET_ERROR) {
        const int error = failed();
        ::closesocket(socket);
        return error;
    }
    return static_cast<int>(socket);
}

int SocketAccept(int listenSocket)
{
    // NOTE: an accepted socket takes the listener's blocking mode, so it is set up as SocketCreate's are.
    const SOCKET socket = ::accept(handle(listenSocket), nullptr, nullptr);
    if (socket == NO_SOCKET)
        return failed();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    setNonBlocking(socket, true);
    return static_cast<int>(socket);
}

ssize_t SocketSendUrgent(int socket, std::uint8_t byte)
{
    const char value = static_cast<char>(byte);
    const int sent = ::send(handle(socket), &value, 1, MSG_OOB);
    return sent == SOCKET_ERROR ? failed() : sent;
}

// The wake-up is a UDP socket on loopback connected to itself: a signal is a datagram it sends itself,
// which keeps it readable (and every select that watches it woken) until WakeupClear drains it.
int WakeupCreate()
{
    const SOCKET socket = openSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (socket == NO_SOCKET)
        return FAILED_SOCKET;
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in self = endpoint(loopback, 0);
    int size = sizeof self;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) == SOCKET_ERROR ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &size) == SOCKET_ERROR ||
        ::connect(socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) == SOCKET_ERROR) {
        const int error = failed();
        ::closesocket(socket);
        return error;
    }
    setNonBlocking(socket, true);
    return static_cast<int>(socket);
}

void WakeupSignal(int wakeFd)
{
    const char one = 1;
    // A full receive queue refuses the datagram, but then a signal is pending already.
    ::send(handle(wakeFd), &one, 1, 0);
}

void WakeupClear(int wakeFd)
{
    char buffer[64];
    while (::recv(handle(wakeFd), buffer, sizeof buffer, 0) > 0) {
    }
}

bool WakeupWait(int wakeFd, std::chrono::milliseconds timeout)
{
    if (wakeFd < 0)
        return false;
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(handle(wakeFd), &readSet);
    timeval limit = toTimeval(std::max(timeout, std::chrono::milliseconds::zero()));
    return ::select(0, &readSet, nullptr, nullptr, &limit) > 0;
}
