/*
 * Gives a test the device's end of a conversation over real loopback sockets: one listener and at
 * most one accepted connection. A test constructs the device, accepts, then receives, sends or
 * watches for a close on m_connection, which those calls all share. Waits go through SocketWait
 * with a time limit, so a peer that stays silent makes a call return instead of hanging the test.
 * The other two devices build on this one: one fills its accept queue so that connects hang, the
 * other loops over accept, send and close on its own thread.
 */
#include "fake_device.h"

#include "device_link.h"

#include <cerrno>
#include <stdexcept>

namespace testdevice {

FakeDevice::FakeDevice(const std::string& address, int backlog, std::uint16_t port) : m_address(address)
{
    const auto parsed = ParseNumericAddress(address, port);
    static constexpr std::uint8_t IPV6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool loopback = parsed && (parsed->isIpv6() ? *parsed == SocketAddress::fromIpv6(IPV6_LOOPBACK, port)
                                                      : parsed->bytes[0] == 127);
    if (!loopback)
        throw std::invalid_argument("fake devices live on loopback only: " + address);
    m_listener.reset(SocketListen(*parsed, backlog));
}

std::uint16_t FakeDevice::port() const
{
    return SocketLocalAddress(m_listener.get()).port;
}

bool FakeDevice::accept(std::chrono::milliseconds timeout)
{
    if (SocketWait(m_listener.get(), WaitRead, timeout).count <= 0)
        return false;
    m_connection.reset(SocketAccept(m_listener.get()));
    return m_connection.valid();
}

Bytes FakeDevice::receive(std::size_t count, std::chrono::milliseconds timeout)
{
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || SocketWait(m_connection.get(), WaitRead, left).count <= 0)
            break;
        std::uint8_t buffer[4096];
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // call: with count 24 and 20 bytes read, at most 4 are taken.
        const ssize_t received =
            SocketReceive(m_connection.get(), buffer, std::min(sizeof buffer, count - bytes.size()));
        if (received <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + received);
    }
    return bytes;
}

bool FakeDevice::quiet(std::chrono::milliseconds timeout)
{
    return SocketWait(m_connection.get(), WaitRead, timeout).count == 0;
}

bool FakeDevice::send(const Bytes& bytes, std::chrono::milliseconds timeout)
{
    std::size_t sent = 0;
    // A partial send advances sent and the loop goes on from there; timeout starts afresh at each
    // wait and does not bound the whole call.
    while (sent < bytes.size()) {
        const ssize_t count = SocketSend(m_connection.get(), bytes.data() + sent, bytes.size() - sent);
        if (count > 0)
            sent += static_cast<std::size_t>(count);
        else if (count < 0 && errno != EAGAIN)
            return false;
        else if (SocketWait(m_connection.get(), WaitWrite, timeout).count <= 0)
            return false;
    }
    return true;
}

bool FakeDevice::sendUrgent(std::uint8_t byte)
{
    return SocketSendUrgent(m_connection.get(), byte) == 1;
}

bool FakeDevice::sawClose(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || SocketWait(m_connection.get(), WaitRead, left).count <= 0)
            return false;
        // Data ahead of the end of the stream is read and thrown away, so nothing can be received
        // after this call.
        std::uint8_t buffer[4096];
        const ssize_t received = SocketReceive(m_connection.get(), buffer, sizeof buffer);
        if (received == 0 || (received < 0 && errno == ECONNRESET))
            return true;
        if (received < 0 && errno != EAGAIN)
            return false;
    }
}

void FakeDevice::closeConnection()
{
    m_connection.reset();
}

SilentDevice::SilentDevice(const std::string& address) : m_listener(address, 0)
{
    if (!m_listener.listening())
        return;
    // With a backlog of 0 the queue holds one connection; a filler whose connect hangs shows it is full.
    const auto parsed = ParseIpv4Address(address.c_str(), 64);
    for (int i = 0; i < 8 && !m_ready; ++i) {
        UniqueFd filler(SocketCreate());
        SocketSetBlocking(filler.get(), false);
        SocketConnect(filler.get(), *parsed, LINK_PORT);
        m_ready = SocketWait(filler.get(), WaitWrite, 300ms).count == 0;
        // Fillers stay open as members, because they are what occupies the queue.
        m_fillers.push_back(std::move(filler));
    }
}

FloodingDevice::FloodingDevice(const std::string& address, Bytes burst) : m_device(address), m_burst(std::move(burst))
{
    m_thread = std::thread([this] {
        while (!m_stop) {
            if (!m_device.accept(std::chrono::milliseconds(20)))
                continue;
            m_device.send(m_burst);
            m_device.closeConnection();
        }
    });
}

FloodingDevice::~FloodingDevice()
{
    // The thread looks at m_stop between connections and its accept gives up after 20 ms; it must
    // end before the members it uses are destroyed.
    m_stop = true;
    m_thread.join();
}

} // namespace testdevice
