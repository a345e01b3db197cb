#pragma once

// A device on a loopback address for benchmarks: accepts one connection after another on port 8899 and
// hands each to a serve function on its own thread, until destroyed.

#include "device_link.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

class BenchDevice {
public:
    // serve gets the connection and a descriptor that becomes readable when the device is destroyed; it
    // returns false to stop serving altogether. The device closes the connection afterwards.
    using Serve = std::function<bool(int connection, int wakeFd)>;

    BenchDevice(const char* address, Serve serve) : m_serve(std::move(serve))
    {
        m_listener.reset(SocketListen(*ParseIpv4Address(address, LINK_ADDRESS_CAPACITY), LINK_PORT, 16));
        m_thread = std::thread([this] { run(); });
    }
    ~BenchDevice()
    {
        WakeupSignal(m_wake.get());
        m_thread.join();
    }
    BenchDevice(const BenchDevice&) = delete;
    BenchDevice& operator=(const BenchDevice&) = delete;
    // The thread that serves, so a benchmark can leave its CPU time out.
    pthread_t thread() { return m_thread.native_handle(); }

private:
    void run()
    {
        for (;;) {
            const WaitResult incoming = SocketWait(m_listener.get(), WaitRead, NO_TIME_LIMIT, m_wake.get());
            if (incoming.count < 0 || incoming.woken)
                return;
            const UniqueFd connection(SocketAccept(m_listener.get()));
            if (!m_serve(connection.get(), m_wake.get()))
                return;
        }
    }

    Serve m_serve;
    UniqueFd m_listener;
    UniqueFd m_wake{WakeupCreate()};
    std::thread m_thread;
};

// Sends all of bytes, waiting up to five seconds whenever the socket is full. False when the client
// stopped taking them.
inline bool SendAllWaiting(int connection, const std::vector<std::uint8_t>& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = SocketSend(connection, bytes.data() + sent, bytes.size() - sent);
        if (count > 0)
            sent += static_cast<std::size_t>(count);
        // A peer that has gone makes the socket writable at once with an error: no waiting on that.
        else if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                 SocketWait(connection, WaitWrite, std::chrono::seconds(5)).count <= 0)
            return false;
    }
    return true;
}

// After a stream, reads and drops what the client sends until it leaves (true: serve the next) or the
// device is destroyed (false).
inline bool WaitForClientToLeave(int connection, int wakeFd)
{
    std::uint8_t rest[256];
    for (;;) {
        const WaitResult ready = SocketWait(connection, WaitRead, NO_TIME_LIMIT, wakeFd);
        if (ready.count < 0 || ready.woken)
            return false;
        if (SocketReceive(connection, rest, sizeof rest) <= 0)
            return true;
    }
}

// The CPU time a thread has used, in seconds: what a benchmark of a receiving thread compares.
inline double ThreadCpuSeconds(pthread_t thread)
{
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0)
        return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Serves a client that asks with any bytes: each request is answered by sendBurst, until the client
// leaves (true) or the device is told to stop (false). sendBurst returns false when the client stopped
// taking what it sends.
inline bool AnswerEachRequest(int connection, int wakeFd, const std::function<bool()>& sendBurst)
{
    std::uint8_t request[256];
    for (;;) {
        const WaitResult ready = SocketWait(connection, WaitRead, NO_TIME_LIMIT, wakeFd);
        if (ready.count < 0 || ready.woken)
            return false;
        if (SocketReceive(connection, request, sizeof request) <= 0 || !sendBurst())
            return true;
    }
}

// Runs program with arguments, its standard streams on /dev/null; returns its CPU seconds (user and
// system, from wait4), or -1.
inline double ChildCpuSeconds(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return -1;
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
