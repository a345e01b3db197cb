#include "session_capture.h"

#include <pcap/pcap.h>

#include <array>
#include <memory>

namespace {

constexpr std::size_t IP_HEADER_SIZE = 20;
constexpr std::size_t TCP_HEADER_SIZE = 20;
constexpr std::uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_PSH = 0x08, TCP_ACK = 0x10;

void put16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value)
{
    put16(at, static_cast<std::uint16_t>(value >> 16));
    put16(at + 2, static_cast<std::uint16_t>(value));
}

std::uint16_t internetChecksum(const std::uint8_t* bytes, std::size_t size, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (size % 2 != 0)
        sum += static_cast<std::uint32_t>(bytes[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// One direction of the invented TCP connection.
struct Side {
    std::uint32_t address;
    std::uint16_t port;
    std::uint32_t nextSequence;
};

class CaptureWriter {
public:
    CaptureWriter(pcap_dumper_t* dumper, const CaptureEndpoints& endpoints)
        : m_dumper(dumper), m_console{endpoints.consoleAddress, endpoints.consolePort, 1000},
          m_device{endpoints.deviceAddress, endpoints.devicePort, 5000}
    {}

    void handshake(std::int64_t wallMicroseconds)
    {
        segment(m_console, m_device, TCP_SYN, {}, wallMicroseconds);
        segment(m_device, m_console, TCP_SYN | TCP_ACK, {}, wallMicroseconds);
        segment(m_console, m_device, TCP_ACK, {}, wallMicroseconds);
    }
    void frame(bool fromConsole, std::span<const std::uint8_t> bytes, std::int64_t wallMicroseconds)
    {
        if (fromConsole)
            segment(m_console, m_device, TCP_PSH | TCP_ACK, bytes, wallMicroseconds);
        else
            segment(m_device, m_console, TCP_PSH | TCP_ACK, bytes, wallMicroseconds);
    }
    void close(std::int64_t wallMicroseconds)
    {
        segment(m_console, m_device, TCP_FIN | TCP_ACK, {}, wallMicroseconds);
        segment(m_device, m_console, TCP_FIN | TCP_ACK, {}, wallMicroseconds);
    }

private:
    void segment(Side& from, Side& to, std::uint8_t flags, std::span<const std::uint8_t> payload,
                 std::int64_t wallMicroseconds)
    {
        std::vector<std::uint8_t> packet(IP_HEADER_SIZE + TCP_HEADER_SIZE + payload.size());
        std::uint8_t* ip = packet.data();
        ip[0] = 0x45; // IPv4, five words of header
        put16(ip + 2, static_cast<std::uint16_t>(packet.size()));
        put16(ip + 4, m_identification++);
        ip[6] = 0x40; // don't fragment
        ip[8] = 64;   // time to live
        ip[9] = 6;    // TCP
        put32(ip + 12, from.address);
        put32(ip + 16, to.address);
        put16(ip + 10, internetChecksum(ip, IP_HEADER_SIZE));

        std::uint8_t* tcp = ip + IP_HEADER_SIZE;
        put16(tcp, from.port);
        put16(tcp + 2, to.port);
        put32(tcp + 4, from.nextSequence);
        put32(tcp + 8, (flags & TCP_ACK) ? to.nextSequence : 0);
        tcp[12] = 5 << 4; // five words of header
        tcp[13] = flags;
        put16(tcp + 14, 65535); // window
        std::copy(payload.begin(), payload.end(), tcp + TCP_HEADER_SIZE);
        // The checksum covers a pseudo-header of addresses, protocol and length.
        std::array<std::uint8_t, 12> pseudo{};
        put32(pseudo.data(), from.address);
        put32(pseudo.data() + 4, to.address);
        pseudo[9] = 6;
        put16(pseudo.data() + 10, static_cast<std::uint16_t>(TCP_HEADER_SIZE + payload.size()));
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < pseudo.size(); i += 2)
            sum += static_cast<std::uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
        put16(tcp + 16, internetChecksum(tcp, TCP_HEADER_SIZE + payload.size(), sum));

        from.nextSequence += static_cast<std::uint32_t>(payload.size()) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);

        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(wallMicroseconds / 1000000);
        header.ts.tv_usec = static_cast<suseconds_t>(wallMicroseconds % 1000000);
        header.caplen = static_cast<bpf_u_int32>(packet.size());
        header.len = header.caplen;
        pcap_dump(reinterpret_cast<u_char*>(m_dumper), &header, packet.data());
    }

    pcap_dumper_t* m_dumper;
    Side m_console;
    Side m_device;
    std::uint16_t m_identification = 1;
};

} // namespace

bool WriteCapture(const std::string& path, const std::vector<SessionEvent>& events, const CaptureEndpoints& endpoints,
                  std::string* error)
{
    std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(pcap_open_dead(DLT_RAW, 65535), &pcap_close);
    if (!handle) {
        *error = "cannot start a capture";
        return false;
    }
    std::unique_ptr<pcap_dumper_t, decltype(&pcap_dump_close)> dumper(pcap_dump_open(handle.get(), path.c_str()),
                                                                      &pcap_dump_close);
    if (!dumper) {
        *error = pcap_geterr(handle.get());
        return false;
    }
    CaptureWriter writer(dumper.get(), endpoints);
    const std::int64_t start =
        events.empty() ? EventTime::now().wallMicroseconds : events.front().time.wallMicroseconds;
    writer.handshake(start);
    std::int64_t last = start;
    for (const SessionEvent& event : events) {
        last = event.time.wallMicroseconds;
        switch (event.kind) {
        case EventKind::FrameSent: writer.frame(true, event.bytes(), last); break;
        case EventKind::FrameReceived:
        case EventKind::FrameDropped: writer.frame(false, event.bytes(), last); break;
        default: break;
        }
    }
    writer.close(last);
    if (pcap_dump_flush(dumper.get()) != 0) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}
