#pragma once

// The socket calls the link makes, each wrapped once. A wrapper keeps the call's meaning, returns -1 with
// errno set on failure, and retries EINTR where a retry is right. One backend per platform implements
// this: POSIX sockets (socket_ops_posix.cpp) and Winsock 2 (socket_ops_win32.cpp), which maps Winsock's
// errors to the errno values the link checks and keeps sockets as int like POSIX descriptors.

#ifdef _WIN32
#include <inaddr.h> // in_addr without the rest of Winsock, whose INVALID_SOCKET is a different type
#else
#include <netinet/in.h>
#endif

#include "connection_endpoints.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

inline constexpr int INVALID_SOCKET = -1;

// An in_addr (network order) as the link's address type.
inline SocketAddress Ipv4SocketAddress(in_addr address, std::uint16_t port)
{
    SocketAddress value;
    value.family = SocketAddress::Family::Ipv4;
    std::memcpy(value.bytes.data(), &address.s_addr, 4);
    value.port = port;
    return value;
}

// Starts the platform's socket layer: nothing on POSIX; WSAStartup on Windows, done once by whichever
// socket call comes first and undone at exit, so front ends need not call it. The console keeps its
// start-up step and its failure message.
bool SocketStartup();

// A TCP socket of the family given (IPv4 unless told), not inherited by child processes, or
// INVALID_SOCKET. On Windows it starts non-blocking: Winsock has no per-call MSG_DONTWAIT, so its sockets
// stay non-blocking for the calls below.
int SocketCreate(SocketAddress::Family family = SocketAddress::Family::Ipv4);

// Reads the notations inet_addr reads (one to four parts, each decimal, octal or hex) but, unlike it,
// reports failure: for unparsable text, for text after the address, for text that does not end within
// capacity bytes, and for the all-ones broadcast address, which is what inet_addr returns for garbage.
std::optional<in_addr> ParseIpv4Address(const char* text, std::size_t capacity);

// An address written as numbers: IPv4 in the notations above, or an IPv6 literal ("::1", "fe80::1%eth0",
// without brackets). nullopt for anything else, names included; nothing is looked up.
std::optional<SocketAddress> ParseNumericAddress(const std::string& text, std::uint16_t port);

// What a host text names, each with port: the address itself when it is written as numbers, otherwise
// every address a host name (letters, digits, hyphens and dots, with a letter) resolves to, IPv6 and
// IPv4, in the resolver's order and without repeats. An empty list with *error saying why: the text is
// no address at all (*noAddress set), or the name does not resolve. No socket is created.
// The name lookup ResolveAddresses makes: the addresses a name has, in the resolver's order, or none.
// A test may swap in a stand-in (names with several families, an IPv6-only name) while no link thread
// runs; SystemNameLookup is the system's resolver (getaddrinfo), the one in place otherwise.
using NameLookup = std::vector<SocketAddress> (*)(const std::string& name);
NameLookup& ActiveNameLookup();
std::vector<SocketAddress> SystemNameLookup(const std::string& name);
std::vector<SocketAddress> ResolveAddresses(const std::string& host, std::uint16_t port, std::string* error,
                                            bool* noAddress = nullptr);

// "127.0.0.1", "::1", "fe80::1%eth0": the text ParseNumericAddress reads back.
std::string FormatAddress(const SocketAddress& address);
// "127.0.0.1:8899", "[::1]:8899".
std::string FormatEndpoint(const SocketAddress& address);
// How transcripts name where a connection goes: its endpoint, with the host name the user gave after it
// when text was one ("127.0.0.1:8899 (localhost)").
std::string DescribeTarget(const std::string& text, const SocketAddress& address);

// An address as a person types it: "host", "host:port", an IPv6 literal alone ("::1", "fe80::1%eth0"),
// "[v6]" or "[v6]:port"; defaultPort when none is given. nullopt for a port that is not a number from 1
// to 65535, an empty host, or brackets that do not close.
struct HostAndPort {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<HostAndPort> SplitHostAndPort(const std::string& text, std::uint16_t defaultPort);
// The other way: "host:port", "[::1]:port" for a host with a colon.
std::string JoinHostAndPort(const std::string& host, std::uint16_t port);

void SocketSetBlocking(int socket, bool blocking);

// Starts a connection to address (on a socket of its family); on a non-blocking socket it usually
// returns before it is up.
int SocketConnect(int socket, const SocketAddress& address);
inline int SocketConnect(int socket, in_addr address, std::uint16_t port)
{
    return SocketConnect(socket, Ipv4SocketAddress(address, port));
}

enum WaitInterest : unsigned {
    WaitRead = 1u << 0,
    WaitWrite = 1u << 1,
    WaitUrgent = 1u << 2,
};

struct WaitResult {
    int count = 0;         // ready descriptors, 0 on time-out, -1 on failure (errno set)
    bool readable = false; // also set at end of stream
    bool writable = false;
    bool urgent = false; // out-of-band data waits unread
    bool broken = false; // error or hang-up on the socket
    bool woken = false;  // the wake-up descriptor fired
};

// Waits until the socket is ready for what interest names, the wake-up descriptor (if not -1) is
// readable, or timeout passes (a negative timeout waits without limit). An invalid or closed socket
// gives count -1 and errno EBADF. Interrupted waits resume with the time that is left.
WaitResult SocketWait(int socket, unsigned interest, std::chrono::milliseconds timeout, int wakeFd = -1);
inline constexpr std::chrono::milliseconds NO_TIME_LIMIT{-1};

// Both ends of a connected socket; false when either is unknown.
bool SocketEndpoints(int socket, ConnectionEndpoints* endpoints);
// Where a socket is bound (a listener on port 0 learns its port here); of no family when unknown.
SocketAddress SocketLocalAddress(int socket);

// The pending error of a finished connect in *error (0 when it succeeded); returns -1 if the query fails.
int SocketPendingError(int socket, int* error);

// Sends what fits without blocking, whatever the socket's mode, and without ever raising SIGPIPE: a peer
// that closed makes the call fail with EPIPE.
ssize_t SocketSend(int socket, const void* data, std::size_t size);

// Receives without blocking, whatever the socket's mode: the receive thread must never hang in recv.
ssize_t SocketReceive(int socket, void* buffer, std::size_t size);
// Asks the system to stamp each arrival with its time (SO_TIMESTAMPNS); false where it cannot.
bool SocketStampArrivals(int socket);
// Sends each write at once rather than holding a small one back until the last is acknowledged (Nagle):
// a frame is one write, and a command sent right behind another would otherwise wait for the device's
// delayed acknowledgement (40 ms on Linux). False when the system refused.
bool SocketNoDelay(int socket);
// Turns on TCP keep-alive: after idle without traffic a probe goes out every interval, and count
// probes unanswered end the connection (the next receive fails with ETIMEDOUT, ENETRESET on Windows).
// Data the device never acknowledges ends it after the same time. Times are rounded up to what the
// system takes (whole seconds on Linux). False when the system refused a setting.
bool SocketKeepAlive(int socket, std::chrono::milliseconds idle, std::chrono::milliseconds interval, int count);
// What the system holds for the socket's keep-alive, for tests: on, idle and interval in milliseconds,
// probes; false where it cannot say.
struct KeepAliveSettings {
    bool on = false;
    std::int64_t idleMilliseconds = 0;
    std::int64_t intervalMilliseconds = 0;
    int count = 0;
};
bool SocketKeepAliveSettings(int socket, KeepAliveSettings* settings);
// As SocketReceive, and *arrival is the time the system stamped on the newest bytes taken (nanoseconds
// since the epoch), or 0 when it gave none (Windows, stamps not asked for).
ssize_t SocketReceiveStamped(int socket, void* buffer, std::size_t size, std::int64_t* arrival);
// Reads and discards one byte of urgent data.
ssize_t SocketDiscardUrgentByte(int socket);
// True when the peer reset the connection or closed it with nothing unread before its end; reads nothing.
bool SocketPeerGone(int socket);

void SocketShutdown(int socket);
// Ends the sending side only (a FIN); what the peer sends can still be read.
void SocketShutdownSend(int socket);
// Whether shutting a socket down wakes a wait on it for reading (Linux: yes; Windows: no).
bool SocketShutdownWakesWaits();
void SocketClose(int socket);
// Closes with a reset (RST) instead of a FIN, as a device that crashes or aborts would.
void SocketAbort(int socket);
// Bytes written to the socket that the peer has not yet acknowledged (queued or in flight); -1 where the
// system does not say (Windows).
long SocketUnacknowledgedBytes(int socket);

// Server side, for the demo device and test fakes: a listening socket on address:port, or
// INVALID_SOCKET. A restarted server can bind again at once; another live listener still makes it fail.
// An IPv6 listener on "::" takes IPv4 connections too where the system allows it.
int SocketListen(const SocketAddress& address, int backlog);
inline int SocketListen(in_addr address, std::uint16_t port, int backlog)
{
    return SocketListen(Ipv4SocketAddress(address, port), backlog);
}
// Waits for and accepts the next connection; the new socket is set up as SocketCreate's are.
int SocketAccept(int listenSocket);
// Sends one byte of urgent (out-of-band) data, as a misbehaving device might.
ssize_t SocketSendUrgent(int socket, std::uint8_t byte);

// A descriptor that wakes a waiting thread (an eventfd on Linux, a loopback UDP socket talking to itself
// on Windows); INVALID_SOCKET on failure. A signal stays pending until WakeupClear, so every wait that
// watches the descriptor ends at once until then.
int WakeupCreate();
void WakeupSignal(int wakeFd);
void WakeupClear(int wakeFd);
// Waits up to timeout for a signal; true when one is pending.
bool WakeupWait(int wakeFd, std::chrono::milliseconds timeout);
