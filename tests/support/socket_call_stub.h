#pragma once

// Stand-ins for the system calls of the POSIX socket backend, for one test at a time: the real link code
// runs, and the test decides what send, recv, poll and getsockopt report for one socket (partial sends,
// EINTR, EAGAIN, short receives, a failing query). Every other socket, the fake device's included, gets
// the real call. Install before the link's thread starts and restore after it has ended.

#include "socket_calls_posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

namespace socketstub {

struct Script {
    std::atomic<int> target{-1};            // the socket the script applies to; -1: none yet
    std::atomic<int> sendLimit{INT_MAX};    // bytes one send call takes at most
    std::atomic<int> sendBudget{INT_MAX};   // bytes that go out in all; then EAGAIN
    std::atomic<int> interruptEverySend{0}; // n > 0: every n-th send call fails with EINTR
    std::atomic<int> sendCalls{0};
    std::atomic<bool> neverWritable{false}; // waits for room time out at once
    std::atomic<int> receiveLimit{INT_MAX}; // bytes one recv call gives at most
    std::atomic<int> interruptNextPolls{0}; // the next n polls on the socket fail with EINTR
    std::atomic<int> pendingErrorQuery{0};  // errno for getsockopt(SO_ERROR) to fail with; 0: real
    // Receives that filled the buffer they were given, and waits to read that came straight after one.
    std::atomic<int> fullReceives{0};
    std::atomic<int> waitsAfterFullReceive{0};
    std::atomic<bool> lastReceiveFull{false};
    // Waits to read that found nothing there and so put the thread to sleep.
    std::atomic<int> sleepingReadWaits{0};
};

inline Script& script()
{
    static Script instance;
    return instance;
}

inline bool targeted(int fd)
{
    const int target = script().target.load();
    return target >= 0 && fd == target;
}

inline ssize_t send(int fd, const void* data, size_t size, int flags)
{
    Script& s = script();
    if (!targeted(fd))
        return ::send(fd, data, size, flags);
    const int call = ++s.sendCalls;
    if (s.interruptEverySend > 0 && call % s.interruptEverySend == 0) {
        errno = EINTR;
        return -1;
    }
    const int budget = s.sendBudget.load();
    if (budget <= 0) {
        errno = EAGAIN;
        return -1;
    }
    const size_t allowed =
        std::min<size_t>({size, static_cast<size_t>(s.sendLimit.load()), static_cast<size_t>(budget)});
    const ssize_t sent = ::send(fd, data, allowed, flags);
    if (sent > 0)
        s.sendBudget -= static_cast<int>(sent);
    return sent;
}

inline ssize_t recv(int fd, void* buffer, size_t size, int flags)
{
    if (!targeted(fd))
        return ::recv(fd, buffer, size, flags);
    const ssize_t received =
        ::recv(fd, buffer, std::min<size_t>(size, static_cast<size_t>(script().receiveLimit.load())), flags);
    const bool full = received > 0 && static_cast<size_t>(received) == size;
    script().lastReceiveFull = full;
    if (full)
        ++script().fullReceives;
    return received;
}

inline ssize_t recvmsg(int fd, msghdr* message, int flags)
{
    if (!targeted(fd) || message->msg_iovlen != 1)
        return ::recvmsg(fd, message, flags);
    const size_t size = message->msg_iov[0].iov_len;
    message->msg_iov[0].iov_len = std::min<size_t>(size, static_cast<size_t>(script().receiveLimit.load()));
    const ssize_t received = ::recvmsg(fd, message, flags);
    message->msg_iov[0].iov_len = size;
    const bool full = received > 0 && static_cast<size_t>(received) == size;
    script().lastReceiveFull = full;
    if (full)
        ++script().fullReceives;
    return received;
}

inline int poll(pollfd* fds, nfds_t count, int timeout) noexcept(noexcept(::poll(fds, count, timeout)))
{
    Script& s = script();
    if (count > 0 && targeted(fds[0].fd)) {
        if ((fds[0].events & POLLIN) != 0 && s.lastReceiveFull.exchange(false))
            ++s.waitsAfterFullReceive;
        if (s.interruptNextPolls > 0) {
            --s.interruptNextPolls;
            errno = EINTR;
            return -1;
        }
        if ((fds[0].events & POLLIN) != 0 && timeout != 0) {
            const int ready = ::poll(fds, count, 0);
            if (ready != 0)
                return ready;
            ++s.sleepingReadWaits;
        }
        // A wait for room (the sender's) finds none, at once, as if its time were up.
        if (s.neverWritable && fds[0].events == POLLOUT) {
            for (nfds_t i = 0; i < count; ++i)
                fds[i].revents = 0;
            return 0;
        }
    }
    return ::poll(fds, count, timeout);
}

inline int getsockopt(int fd, int level, int name, void* value, socklen_t* size) noexcept
{
    const int failure = script().pendingErrorQuery.load();
    if (failure != 0 && level == SOL_SOCKET && name == SO_ERROR) {
        errno = failure;
        return -1;
    }
    return ::getsockopt(fd, level, name, value, size);
}

// Installs the stand-ins and a fresh script; puts the real calls back when it goes.
class Scope {
public:
    Scope() : m_saved(ActivePosixSocketCalls())
    {
        Script& s = script();
        s.target = -1;
        s.sendLimit = INT_MAX;
        s.sendBudget = INT_MAX;
        s.interruptEverySend = 0;
        s.sendCalls = 0;
        s.neverWritable = false;
        s.receiveLimit = INT_MAX;
        s.interruptNextPolls = 0;
        s.pendingErrorQuery = 0;
        s.fullReceives = 0;
        s.waitsAfterFullReceive = 0;
        s.lastReceiveFull = false;
        s.sleepingReadWaits = 0;
        PosixSocketCalls& calls = ActivePosixSocketCalls();
        calls.send = &socketstub::send;
        calls.recv = &socketstub::recv;
        calls.recvmsg = &socketstub::recvmsg;
        calls.poll = &socketstub::poll;
        calls.getsockopt = &socketstub::getsockopt;
    }
    ~Scope() { ActivePosixSocketCalls() = m_saved; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    PosixSocketCalls m_saved;
};

} // namespace socketstub
