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
#include <optional>
#include <string>
#include <sys/types.h>

inline constexpr int INVALID_SOCKET = -1;

// Starts the platform's socket layer: nothing on POSIX; WSAStartup on Windows, done once by whichever
// socket call comes first and undone at exit, so front ends need not call it. The console keeps its
// start-up step and its failure message.
bool SocketStartup();

// A TCP/IPv4 socket, not inherited by child processes, or INVALID_SOCKET. On Windows it starts
// non-blocking: Winsock has no per-call MSG_DONTWAIT, so its sockets stay non-blocking for the calls below.
int SocketCreate();

// Reads the notations inet_addr reads (one to four parts, each decimal, octal or hex) but, unlike it,
// reports failure: for unparsable text, for text after the address, for text that does not end within
// capacity bytes, and for the all-ones broadcast address, which is what inet_addr returns for garbage.
std::optional<in_addr> ParseIpv4Address(const char* text, std::size_t capacity);

// The dotted IPv4 address that text names: an address in the notations above, or a host name
// (letters, digits, hyphens and dots, with a letter) resolved to its first IPv4 address. nullopt with
// *error saying why for anything else; no socket is created.
std::optional<std::string> ResolveIpv4Address(const std::string& text, std::string* error);
// How transcripts name where a connection goes: "127.0.0.1:8899", with the host name the user gave after
// it when text was one ("127.0.0.1:8899 (localhost)").
std::string DescribeTarget(const std::string& text, const std::string& dotted, std::uint16_t port);
// "host" or "host:port" as a person types a device's address; nullopt for a port that is not a number from
// 1 to 65535, or for more than one colon (IPv6 literals are not reached yet).
struct HostAndPort {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<HostAndPort> SplitHostAndPort(const std::string& text, std::uint16_t defaultPort);

void SocketSetBlocking(int socket, bool blocking);

// Starts a connection to address:port; on a non-blocking socket it usually returns before it is up.
int SocketConnect(int socket, in_addr address, std::uint16_t port);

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

// Both ends of a connected socket, addresses and ports in host order; false when either is unknown.
bool SocketEndpoints(int socket, ConnectionEndpoints* endpoints);

// The pending error of a finished connect in *error (0 when it succeeded); returns -1 if the query fails.
int SocketPendingError(int socket, int* error);

// Sends what fits without blocking, whatever the socket's mode, and without ever raising SIGPIPE: a peer
// that closed makes the call fail with EPIPE.
ssize_t SocketSend(int socket, const void* data, std::size_t size);

// Receives without blocking, whatever the socket's mode: the receive thread must never hang in recv.
ssize_t SocketReceive(int socket, void* buffer, std::size_t size);
// Reads and discards one byte of urgent data.
ssize_t SocketDiscardUrgentByte(int socket);

void SocketShutdown(int socket);
void SocketClose(int socket);
// Closes with a reset (RST) instead of a FIN, as a device that crashes or aborts would.
void SocketAbort(int socket);

// Server side, for the demo device and test fakes: a listening socket on address:port, or
// INVALID_SOCKET. A restarted server can bind again at once; another live listener still makes it fail.
int SocketListen(in_addr address, std::uint16_t port, int backlog);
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
