#pragma once

// The system calls the POSIX socket backend makes, as a table of function pointers. Production code
// never changes it; a test swaps in a stand-in (see tests/support/socket_call_stub.h) to drive partial
// sends, EINTR, EAGAIN, short receives and failing queries through the real link code. Swap it only
// while no link thread runs: thread start and join order the change for the threads.

#include <poll.h>
#include <sys/socket.h>

struct PosixSocketCalls {
    decltype(&::send) send = &::send;
    decltype(&::recv) recv = &::recv;
    decltype(&::recvmsg) recvmsg = &::recvmsg;
    decltype(&::poll) poll = &::poll;
    decltype(&::getsockopt) getsockopt = &::getsockopt;
    decltype(&::connect) connect = &::connect;
};

// The table the backend calls through.
PosixSocketCalls& ActivePosixSocketCalls();
