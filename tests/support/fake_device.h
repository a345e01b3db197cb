#pragma once

// An in-process stand-in for the device: listens on its own loopback address, port 8899, and lets a test
// accept connections, read what arrived and send exactly the chunks it chooses.

#include "socket_ops.h"
#include "unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testdevice {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// How often the tests that race a connection against a device's first bytes connect: a race shows
// within a few hundred runs; under Wine each connection costs some 40 ms, so fewer runs there keep the
// test program well inside its minute.
#ifdef _WIN32
inline constexpr int CONNECTION_RACE_RUNS = 300;
#else
inline constexpr int CONNECTION_RACE_RUNS = 1000;
#endif

class FakeDevice {
public:
    // address must lie in 127.0.0.0/8 or be ::1; port 0 takes any free port (port() says which), which
    // is how tests on ::1, the one IPv6 loopback address, keep out of each other's way.
    explicit FakeDevice(const std::string& address, int backlog = 16, std::uint16_t port = 8899);

    bool listening() const { return m_listener.valid(); }
    std::uint16_t port() const;
    const std::string& address() const { return m_address; }

    // Accepts the next connection, closing the one held before. False when none came in time.
    bool accept(std::chrono::milliseconds timeout = 2s);
    // Reads until count bytes arrived or timeout passed; returns what arrived.
    Bytes receive(std::size_t count, std::chrono::milliseconds timeout = 2s);
    // True when nothing more arrives within timeout.
    bool quiet(std::chrono::milliseconds timeout);
    // Sends all of bytes, waiting up to timeout whenever the socket is full.
    bool send(const Bytes& bytes, std::chrono::milliseconds timeout = 2s);
    bool sendUrgent(std::uint8_t byte);
    // True when the console's side has closed the current connection (end of stream seen in time).
    bool sawClose(std::chrono::milliseconds timeout = 2s);
    void closeConnection();
    // Closes the listening socket: connects are refused from now on, as at a device that is away.
    void stopListening() { m_listener.reset(); }
    int connection() const { return m_connection.get(); }

private:
    std::string m_address;
    UniqueFd m_listener;
    UniqueFd m_connection;
};

// A device that, on every connection, at once sends burst and hangs up: for tests of what a front end
// records when data arrives the moment it connects.
class FloodingDevice {
public:
    FloodingDevice(const std::string& address, Bytes burst);
    ~FloodingDevice();
    FloodingDevice(const FloodingDevice&) = delete;
    FloodingDevice& operator=(const FloodingDevice&) = delete;

private:
    FakeDevice m_device;
    Bytes m_burst;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A device that never answers: a listener whose accept queue is full, so the kernel drops new SYNs and a
// connect attempt runs until its time limit.
class SilentDevice {
public:
    explicit SilentDevice(const std::string& address);

    // True once the queue is full and the next attempt will hang.
    bool ready() const { return m_ready; }

private:
    FakeDevice m_listener;
    std::vector<UniqueFd> m_fillers;
    bool m_ready = false;
};

// The descriptors and threads this process holds now.
int openDescriptorCount();
int threadCount();

} // namespace testdevice
