#pragma once

// A device on a loopback address for benchmarks: accepts one connection after another on port 8899 and
// hands each to a serve function on its own thread, until destroyed.

#include "device_link.h"

#include <functional>
#include <thread>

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
