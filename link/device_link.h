#pragma once

// The one TCP connection from the console to the device: connecting and reconnecting, the receive thread
// that feeds received bytes to a data callback, and sending one frame within a time limit.

#include "link_failure.h"
#include "socket_ops.h"
#include "unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

class ReassemblerOwner;

inline constexpr std::uint16_t LINK_PORT = 8899;
// The address text travels in a buffer of this size, terminator included.
inline constexpr std::size_t LINK_ADDRESS_CAPACITY = 64;
inline constexpr std::size_t LINK_RECEIVE_BUFFER_SIZE = 2048;
// The most one receive may take, for front ends that read larger chunks than the console.
inline constexpr std::size_t LINK_RECEIVE_BUFFER_LIMIT = 262144;

// Called on the receive thread with each chunk of received bytes; the bytes are valid only during the call.
using DataCallback = int (*)(void* user, const std::uint8_t* bytes, int count);

// What else happens on the link. Connected comes on the connecting thread once the connection is up and
// before the receive thread starts, so an owner can record it ahead of any received byte. UrgentData comes
// on the receive thread. PeerClosed comes last, once the socket is closed: the device closed the
// connection (or its sending side), the connection broke, or a send that stopped partway ended it; the
// reason says which.
enum class LinkEvent { Connected, UrgentData, PeerClosed };
using EventCallback = void (*)(void* user, LinkEvent event, const LinkFailure& reason);

// The receive thread owns the socket while it runs: it alone shuts it down and closes it, then sets sock
// to -1. A stop request sets stopRequested and signals wakeFd, so the thread leaves its wait (or its
// display pause) at once instead of at the end of its idle tick. wakeFd lives as long as the link, so
// another thread can signal it at any time, even while LinkConnect is still waiting for the device.
//
// sockMutex is held while a send uses the socket and while the thread closes it, so a descriptor that the
// thread closes (the device hung up) is never reused under a send that is still running.
struct DeviceLink {
    std::int32_t connectTimeout = 15; // seconds, spent in three equal waits
    // When above 0, the connect limit in milliseconds instead (for front ends that take fractions).
    std::int32_t connectTimeoutMilliseconds = 0;
    std::int32_t sendTimeout = 15; // seconds for the socket to become writable before a frame goes out
    std::atomic<int> sock{INVALID_SOCKET};
    std::thread thread;
    std::atomic<bool> stopRequested{true};
    // LinkEnd asked the receive thread to end the connection where shutting it down does not wake the
    // thread's wait (Windows): the wake-up is signalled too, and this tells it from a stop.
    std::atomic<bool> endRequested{false};
    DataCallback onData = nullptr;
    void* userData = nullptr;
    bool running = false;

    std::uint16_t port = LINK_PORT; // where LinkConnect connects; the console always uses LINK_PORT
    std::int32_t sendRetryWait = 3; // seconds a stalled send waits for room before it gives up
    std::int32_t receiveWait = 2;   // seconds of the receive thread's idle tick
    // TCP keep-alive: after keepAliveIdle of silence a probe every keepAliveInterval, and
    // keepAliveProbes unanswered end the connection as "the device stopped answering (keep-alive)":
    // a device powered off or cut off is noticed within 4 s even on an idle connection, not after the
    // system's two hours. An idle of zero leaves keep-alive off.
    std::chrono::milliseconds keepAliveIdle{1000};
    std::chrono::milliseconds keepAliveInterval{1000};
    int keepAliveProbes = 3;
    // Whether the system took the keep-alive settings of the latest connection.
    bool keepAliveApplied = false;
    // Sets the three so that a silent device is given up on after at most limit (whole seconds, at
    // least 4: one of idle and three probes a second apart); zero turns keep-alive off.
    void setKeepAliveLimit(std::chrono::milliseconds limit);
    // Bytes one receive takes (up to LINK_RECEIVE_BUFFER_LIMIT). Every front end reads 256 KiB at a
    // time: a fast device costs few calls, and a reader that drains more per call sends the device fewer
    // window updates, each of which makes the kernel push the device's waiting bytes on the reader's
    // time. The frames found are the same for any chunk size.
    std::size_t receiveChunk = LINK_RECEIVE_BUFFER_LIMIT;
    // While onData runs, the time the system stamped on the newest bytes of the chunk (nanoseconds since
    // the epoch), 0 when it gave none: the chunk's arrival, however late a paced reader took it.
    std::int64_t chunkArrival = 0;
    // For this long after each send the receive thread looks for the reply without going to sleep, a
    // wait of its own that yields the processor on every turn: waking a thread from its wait costs more
    // than a fast device takes to answer. Zero (the default) never spins; the Python module, whose
    // scripts wait for a reply after nearly every send, sets it.
    std::chrono::microseconds replySpin{0};
    std::atomic<std::int64_t> replySpinUntil{0}; // steady-clock nanoseconds, set by each send
    UniqueFd wakeFd{WakeupCreate()};
    std::mutex sockMutex;
    // Where the receive thread reports urgent data; nullptr silences it.
    std::FILE* diagnostics = stdout;
    // Told about the connection coming up, urgent data and the connection ending, with userData.
    EventCallback onEvent = nullptr;
    // Why the last LinkConnect failed; set by LinkConnect on its own thread.
    LinkFailure connectFailure;
    // Both ends of the connection, set before Connected is told (all zero if the system would not say).
    ConnectionEndpoints endpoints;
    // Signalled by LinkCancelSend: a send waiting for room gives up at once.
    UniqueFd sendWakeFd{WakeupCreate()};
    // Why a send ended the connection (it stopped after part of a frame went out); guarded by sockMutex.
    LinkFailure endReason;
    // A send gave up waiting for room: the device stopped reading, so the connection ends with a reset.
    // Guarded by sockMutex.
    bool peerStalled = false;
    // The receive thread ended the connection with that reset; read once it has ended.
    bool endedWithReset = false;

    DeviceLink() = default;
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;
    ~DeviceLink();
};

// What a send did: the byte count or SEND_ERROR, and why it failed.
struct LinkSendResult {
    int result = -1;
    LinkFailure failure;
    bool sent() const { return result >= 0; }
};

// Connects to addressText (IPv4 in the notations inet_addr reads, or an IPv6 literal, zero-terminated
// within 64 bytes) on the link's port (LINK_PORT unless changed), replacing any earlier connection, and
// starts the receive thread. Received bytes go to the owner's reassembler. True when connected and the
// thread runs.
bool LinkConnect(const char* addressText, DeviceLink* link, ReassemblerOwner* owner);
// The same with any data callback and user pointer.
bool LinkConnect(const char* addressText, DeviceLink* link, DataCallback onData, void* userData);
// The same to an address already read, on its own port.
bool LinkConnect(const SocketAddress& address, DeviceLink* link, DataCallback onData, void* userData);

// Waits for a non-blocking connect to finish: three waits of connectTimeout / 3 seconds each. A signal on
// the link's wake-up descriptor ends the wait at once, as a failure.
bool WaitConnected(int sock, DeviceLink* link);
// The same, saying why it failed (None when connected).
LinkFailure LinkWaitConnected(int sock, DeviceLink* link);

// The addresses host names on the link's port (the address itself for any notation LinkConnect reads;
// every IPv6 and IPv4 address of a host name), for LinkConnect on this link. A name is looked up on a
// thread of its own, which nobody waits for: a name server that does not answer costs no more than the
// link's connect limit, and LinkCancel ends the wait at once. Empty with *failure saying why
// (BadAddress, NameNotResolved, TimedOut, Cancelled).
std::vector<SocketAddress> LinkResolve(DeviceLink* link, const std::string& host, LinkFailure* failure);

// Makes a LinkConnect that runs on another thread give up at once (it returns false), and a receive
// thread end. Safe from any thread; the request holds until LinkStop.
void LinkCancel(DeviceLink* link);

// Asks the receive thread to end, waits until it has, and clears any pending cancel request.
void LinkStop(DeviceLink* link);

// The display pause of a data callback that runs on the receive thread: waits for pause, or less when a
// stop is requested meanwhile. False when a stop was requested, so the rest of the chunk need not be
// shown.
bool LinkPause(DeviceLink* link, std::chrono::milliseconds pause);

// The receive thread's body; returns 0.
int ReceiveLoop(DeviceLink* link);

// Sends payload as one frame. Returns n + 20 when the whole frame went out, otherwise -1 (also for a
// payload larger than one frame can carry, which sends nothing).
int SendFrame(const std::uint8_t* payload, int n, DeviceLink* link);

// Sends payload as one frame, or bytes as they are, within the link's send limits, and says why a send
// failed. A send that fails after part of its bytes went out ends the connection: the device could no
// longer tell where frames begin, so nothing later may be reported as sent. The receive thread then
// reports PeerClosed with the send's failure as the reason.
LinkSendResult LinkSendFrame(DeviceLink* link, std::span<const std::uint8_t> payload);
LinkSendResult LinkSendBytes(DeviceLink* link, std::span<const std::uint8_t> bytes);
// Makes a send that waits for room give up at once, from any thread. Holds until that send ends.
void LinkCancelSend(DeviceLink* link);
// Ends the connection for reason, as a send cut short does: the receive thread sees its end and
// reports reason as the end. Nothing happens without a connection or once its end has a reason.
void LinkEnd(DeviceLink* link, const LinkFailure& reason);

// Sends exactly n bytes as they are, unframed, within the link's send limits: for tests that must put a
// bad frame on the wire. Returns n or SEND_ERROR.
int SendRaw(const std::uint8_t* bytes, int n, DeviceLink* link);

inline constexpr int SEND_ERROR = -1;
inline constexpr int SEND_TIMEOUT = -2;

// Waits up to *remainingSeconds (0: without limit) for the socket to become writable, then sends all
// size bytes, waiting up to retryWaitSeconds whenever the socket is full. Returns size, SEND_ERROR or
// SEND_TIMEOUT; a negative budget returns SEND_TIMEOUT without touching the socket. The whole seconds
// spent are taken off a non-zero budget.
int SendWithTimeout(int sock, std::int32_t* remainingSeconds, const std::uint8_t* data, int size,
                    std::int32_t retryWaitSeconds = 3);

// SendWithTimeout's work, with what the link needs to know besides the result: how many bytes went out
// and why it stopped. A signal on cancelFd (if not -1) ends a wait as Cancelled.
struct SendProgress {
    int result = 0;
    int bytesSent = 0;
    LinkFailure failure;
};
SendProgress SendAll(int sock, std::int32_t* remainingSeconds, std::span<const std::uint8_t> data,
                     std::int32_t retryWaitSeconds, int cancelFd = -1);
