/*
 * Turns the errno value of a failed socket call into an error kind, and a kind into text: a short
 * fixed name for programs and a phrase for people. fromSystemError keeps the raw number beside the
 * kind, so describe can still print it when the kind alone says little, as with SystemError.
 * describe takes its phrase from the kind, then appends the system error and the send progress
 * when those fields are set. Nothing here keeps state between calls.
 */
#include "link_failure.h"

#include <cerrno>

// The result is a string literal: it stays valid for the whole run and nobody frees it.
const char* LinkErrorName(LinkError error)
{
    switch (error) {
    case LinkError::None: return "none";
    case LinkError::BadAddress: return "bad-address";
    case LinkError::NameNotResolved: return "name-not-resolved";
    case LinkError::Refused: return "refused";
    case LinkError::TimedOut: return "timed-out";
    case LinkError::NetworkUnreachable: return "network-unreachable";
    case LinkError::HostUnreachable: return "host-unreachable";
    case LinkError::Reset: return "reset";
    case LinkError::Closed: return "closed";
    case LinkError::Cancelled: return "cancelled";
    case LinkError::NotConnected: return "not-connected";
    case LinkError::SystemError: return "system-error";
    case LinkError::NoAnswer: return "no-answer";
    case LinkError::HeartbeatMissed: return "heartbeat-missed";
    }
    // Reached only by a value outside the cases above, such as a number cast to LinkError. Without
    // a default in the switch, a compiler that checks enum switches can report a kind added later
    // without a name.
    return "unknown";
}

// Fills only the kind and the number. The duration and byte counts stay 0 until the caller sets
// them, so ETIMEDOUT alone reads "timed out" with no figure.
LinkFailure LinkFailure::fromSystemError(int systemError)
{
    LinkFailure failure;
    failure.systemError = systemError;
    switch (systemError) {
    case ECONNREFUSED: failure.error = LinkError::Refused; break;
    case ETIMEDOUT: failure.error = LinkError::TimedOut; break;
    case ENETUNREACH:
    case ENETDOWN: failure.error = LinkError::NetworkUnreachable; break;
    case EHOSTUNREACH:
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
        failure.error = LinkError::HostUnreachable;
        break;
    case ECONNRESET:
    case ECONNABORTED: failure.error = LinkError::Reset; break;
    case EPIPE: failure.error = LinkError::Closed; break;
    // Windows' word for a connection keep-alive found dead.
    case ENETRESET: failure.error = LinkError::NoAnswer; break;
    case EBADF:
    case ENOTCONN: failure.error = LinkError::NotConnected; break;
    // Zero lands here too and would count as a failure, so convert errno only after a call has
    // failed.
    default: failure.error = LinkError::SystemError; break;
    }
    return failure;
}

// The parts join in a fixed order. On Linux, TimedOut with milliseconds 15000 and systemError 110
// gives "timed out after 15000 ms (errno 110)".
std::string LinkFailure::describe() const
{
    std::string text;
    switch (error) {
    // Returns at once, so numbers left in the other fields are not appended to a success.
    case LinkError::None: return "no failure";
    case LinkError::BadAddress: text = "not an address"; break;
    case LinkError::NameNotResolved: text = "name not resolved"; break;
    case LinkError::Refused: text = "connection refused"; break;
    case LinkError::TimedOut:
        text = milliseconds > 0 ? "timed out after " + std::to_string(milliseconds) + " ms" : "timed out";
        break;
    case LinkError::NetworkUnreachable: text = "network unreachable"; break;
    case LinkError::HostUnreachable: text = "host unreachable"; break;
    case LinkError::Reset: text = "connection reset by the device"; break;
    case LinkError::Closed: text = "connection closed by the device"; break;
    case LinkError::Cancelled: text = "cancelled"; break;
    case LinkError::NotConnected: text = "not connected"; break;
    case LinkError::SystemError: text = "system error"; break;
    case LinkError::NoAnswer: text = "the device stopped answering (keep-alive)"; break;
    case LinkError::HeartbeatMissed: text = "the device missed its heartbeat"; break;
    }
    if (systemError != 0)
        text += " (" + DescribeSystemError(systemError) + ")";
    // Tests the size rather than the progress, so a send that got nothing out still says "0 of 24
    // bytes sent".
    if (bytesToSend > 0)
        text += "; " + std::to_string(bytesSent) + " of " + std::to_string(bytesToSend) + " bytes sent";
    return text;
}

std::string DescribeSystemError(int systemError)
{
#ifdef _WIN32
    // The errno values socket_ops_win32.cpp maps Winsock's errors to, back to Winsock's own (its numbers
    // are fixed by its interface).
    static constexpr struct {
        int error;
        const char* name;
        int number;
    } WINSOCK[] = {
        {ECONNREFUSED, "WSAECONNREFUSED", 10061}, {ETIMEDOUT, "WSAETIMEDOUT", 10060},
        {ECONNRESET, "WSAECONNRESET", 10054},     {ECONNABORTED, "WSAECONNABORTED", 10053},
        {ENETRESET, "WSAENETRESET", 10052},       {ENOTCONN, "WSAENOTCONN", 10057},
        {EHOSTUNREACH, "WSAEHOSTUNREACH", 10065}, {ENETUNREACH, "WSAENETUNREACH", 10051},
        {EADDRINUSE, "WSAEADDRINUSE", 10048},     {EADDRNOTAVAIL, "WSAEADDRNOTAVAIL", 10049},
        {ENOBUFS, "WSAENOBUFS", 10055},           {EMFILE, "WSAEMFILE", 10024},
    };
    for (const auto& entry : WINSOCK)
        if (entry.error == systemError)
            return std::string(entry.name) + " " + std::to_string(entry.number);
#endif
    // On Windows this also serves values without a row in the table, such as EPIPE.
    return "errno " + std::to_string(systemError);
}
