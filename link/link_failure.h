#pragma once

// Why a connect, a send or a receive failed, as a value every front end can show: the kind of failure,
// the system's error number where there was one, and the figures that explain it (how long a time-out
// waited, how much of a send went out).

#include <cstddef>
#include <cstdint>
#include <string>

enum class LinkError : std::uint8_t {
    None,
    BadAddress,         // not an address the link reads; nothing was sent
    NameNotResolved,    // a host name that resolves to no address
    Refused,            // the device (or its host) refused the connection
    TimedOut,           // no answer within the limit
    NetworkUnreachable, // no route to the device's network
    HostUnreachable,    // the network has no such host
    Reset,              // the device reset the connection
    Closed,             // the device closed the connection
    Cancelled,          // the user (or a stop request) ended the wait
    NotConnected,       // there is no connection to send on
    SystemError,        // anything else the system reported
    NoAnswer,           // the device stopped acknowledging: keep-alive probes (or data) went unanswered
    HeartbeatMissed,    // the device's application missed its heartbeat (heartbeat.h); we ended it
};

struct LinkFailure {
    LinkError error = LinkError::None;
    int systemError = 0;           // errno (Winsock errors mapped to errno values), 0 when none
    std::int64_t milliseconds = 0; // TimedOut: how long the link waited
    std::size_t bytesSent = 0;     // a send: how much of it went out
    std::size_t bytesToSend = 0;   // a send: its whole size, 0 for other failures

    explicit operator bool() const { return error != LinkError::None; }
    // A send that stopped after part of a frame went out: the device can no longer find frames.
    bool leftPartialFrame() const { return bytesToSend > 0 && bytesSent > 0 && bytesSent < bytesToSend; }

    // One phrase for transcripts, tooltips and exceptions: "connection refused (errno 111)",
    // "timed out after 15000 ms", "connection reset by the device (errno 104); 12 of 24 bytes sent".
    std::string describe() const;

    // The failure a system error number stands for: ECONNREFUSED is Refused, ETIMEDOUT TimedOut, ...
    static LinkFailure fromSystemError(int systemError);
    static LinkFailure of(LinkError error) { return LinkFailure{error}; }
};

// The short name of an error kind, for JSON and Python attributes: "refused", "timed-out", ...
const char* LinkErrorName(LinkError error);

// A system error number said with whose it is: "errno 111" on Linux; on Windows, where Winsock's errors
// reach the link as errno values, Winsock's own name and number ("WSAECONNREFUSED 10061").
std::string DescribeSystemError(int systemError);
