#include "session_capture.h"

#include "socket_ops.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

constexpr std::size_t IPV4_HEADER_SIZE = 20;
constexpr std::size_t IPV6_HEADER_SIZE = 40;
constexpr std::size_t TCP_HEADER_SIZE = 20;
// What one invented segment carries at most, so its IPv4 length (and IPv6 payload length) fits 16 bits.
constexpr std::size_t MAX_SEGMENT_PAYLOAD = 65535 - IPV4_HEADER_SIZE - TCP_HEADER_SIZE;
constexpr std::uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_ACK = 0x10;
constexpr std::uint32_t LOOPBACK = 0x7F000001;
constexpr std::uint8_t IPV6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The console's port when the record gives none. The count of connections so far is added, so a
// first stream gets 50000 and a second 50001.
constexpr std::uint16_t FIRST_INVENTED_PORT = 50000;

// Stores the high byte first, as network headers need on any host: 0x1234 becomes 0x12, 0x34.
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

// One's complement sum of big-endian 16-bit words, inverted. The checksum field inside bytes must
// still be zero; sum brings in words counted beforehand, such as the TCP pseudo-header.
std::uint16_t internetChecksum(const std::uint8_t* bytes, std::size_t size, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
    if (size % 2 != 0)
        sum += static_cast<std::uint32_t>(bytes[size - 1] << 8);
    // Folding can itself carry, hence the loop: 0x1FFFF gives 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The device's address and port from a connect event's text ("127.0.0.2:8899" or "[::1]:8899", perhaps
// followed by " (host name)"), for records that do not carry the connection's endpoints.
SocketAddress deviceFromText(std::string_view text)
{
    const std::string endpoint(text.substr(0, std::min<std::size_t>(text.find(' '), 80)));
    if (const auto split = SplitHostAndPort(endpoint, 8899); split && endpoint.find(':') != std::string::npos)
        if (const auto address = ParseNumericAddress(split->host, split->port))
            return *address;
    return SocketAddress::fromIpv4(LOOPBACK, 8899);
}

// A loopback address of the family given, for the console's side when the record does not say.
SocketAddress loopbackLike(const SocketAddress& device, std::uint16_t port)
{
    return device.isIpv6() ? SocketAddress::fromIpv6(IPV6_LOOPBACK, port) : SocketAddress::fromIpv4(LOOPBACK, port);
}

// One side of a TCP connection.
struct Side {
    SocketAddress address;
    // The number this side's next segment will carry, and so also what the other side
    // acknowledges.
    std::uint32_t nextSequence = 0;
};

// One connection of the record.
struct Stream {
    Side console;
    Side device;
};

} // namespace

struct CaptureFile::State {
    std::unique_ptr<pcap_t, decltype(&pcap_close)> handle{nullptr, &pcap_close};
    pcap_dumper_t* dumper = nullptr;
    std::string path;
    int writeError = 0; // the first failed write's errno: a full disk is said as such, not as an I/O error
    std::optional<Stream> stream;
    std::optional<std::int64_t> attemptMicroseconds; // when the connect being made began
    int connections = 0;
    std::uint16_t identification = 1;
    // Bytes from the device that arrived in one chunk (their events share one arrival time) go out as
    // one segment, as they came.
    std::vector<std::uint8_t> arrived;
    std::int64_t arrivedMicroseconds = 0;

    Stream& openStream(const SocketAddress& device, const SocketAddress& console)
    {
        ++connections;
        Stream fresh;
        fresh.console = {console, 1000u * static_cast<std::uint32_t>(connections)};
        fresh.device = {device, 5000000u + 1000u * static_cast<std::uint32_t>(connections)};
        return stream.emplace(fresh);
    }

    std::uint16_t inventedPort() const { return static_cast<std::uint16_t>(FIRST_INVENTED_PORT + connections); }

    // A stream for bytes whose connection began before what the record still holds: it starts without
    // a handshake, as a capture started mid-connection would.
    Stream& currentStream()
    {
        if (!stream)
            openStream(SocketAddress::fromIpv4(LOOPBACK, 8899), SocketAddress::fromIpv4(LOOPBACK, inventedPort()));
        return *stream;
    }

    // Writes the held bytes with their own arrival time, not that of the event that caused the
    // flush. 70000 bytes become segments of 65495 and 4505.
    void flushArrived()
    {
        if (arrived.empty())
            return;
        Stream& s = currentStream();
        for (std::size_t offset = 0; offset < arrived.size(); offset += MAX_SEGMENT_PAYLOAD) {
            const std::size_t size = std::min(MAX_SEGMENT_PAYLOAD, arrived.size() - offset);
            segment(s.device, s.console, TCP_PSH | TCP_ACK, {arrived.data() + offset, size}, arrivedMicroseconds);
        }
        arrived.clear();
    }

    // Copies the bytes, so the event need not outlive the call. Frames of 24 and 30 bytes with the
    // same arrival time end up in one segment of 54.
    void fromDevice(std::span<const std::uint8_t> bytes, std::int64_t wallMicroseconds)
    {
        if (!arrived.empty() && wallMicroseconds != arrivedMicroseconds)
            flushArrived();
        arrivedMicroseconds = wallMicroseconds;
        arrived.insert(arrived.end(), bytes.begin(), bytes.end());
    }

    void fromConsole(std::span<const std::uint8_t> bytes, std::int64_t wallMicroseconds)
    {
        // Checked before currentStream, so a send of which nothing went out does not start a
        // stream.
        if (bytes.empty())
            return;
        Stream& s = currentStream();
        for (std::size_t offset = 0; offset < bytes.size(); offset += MAX_SEGMENT_PAYLOAD) {
            const std::size_t size = std::min(MAX_SEGMENT_PAYLOAD, bytes.size() - offset);
            segment(s.console, s.device, TCP_PSH | TCP_ACK, bytes.subspan(offset, size), wallMicroseconds);
        }
    }

    void add(const SessionEvent& event)
    {
        const std::int64_t at = event.time.wallMicroseconds;
        const bool arrival = event.kind == EventKind::FrameReceived || event.kind == EventKind::FrameDropped ||
                             event.kind == EventKind::BytesDiscarded;
        if (!arrival)
            flushArrived();
        switch (event.kind) {
        case EventKind::ConnectAttempt: attemptMicroseconds = at; break;
        case EventKind::Connected: {
            const ConnectionEndpoints& ends = event.endpoints();
            Stream& s = ends.known() ? openStream(ends.peer, ends.local) : [&]() -> Stream& {
                const SocketAddress device = deviceFromText(event.text());
                return openStream(device, loopbackLike(device, inventedPort()));
            }();
            segment(s.console, s.device, TCP_SYN, {}, attemptMicroseconds.value_or(at));
            segment(s.device, s.console, TCP_SYN | TCP_ACK, {}, at);
            segment(s.console, s.device, TCP_ACK, {}, at);
            attemptMicroseconds.reset();
            break;
        }
        case EventKind::FrameSent: fromConsole(event.bytes(), at); break;
        case EventKind::SendFailed:
        case EventKind::BytesSent: {
            // Only what went out is on the wire.
            std::size_t sent = event.bytes().size();
            if (event.failure())
                sent = std::min<std::size_t>(sent, event.failure().bytesSent);
            if (event.kind == EventKind::SendFailed && !event.failure())
                sent = 0;
            fromConsole(event.bytes().first(sent), at);
            break;
        }
        case EventKind::FrameReceived:
        case EventKind::FrameDropped:
        case EventKind::BytesDiscarded: fromDevice(event.bytes(), at); break;
        case EventKind::DeviceClosed:
            if (stream) {
                Stream& s = *stream;
                const LinkError why = event.failure() ? event.failure().error : LinkError::Closed;
                if (event.resetByConsole)
                    segment(s.console, s.device, TCP_RST | TCP_ACK, {}, at);
                else if (why == LinkError::Reset)
                    segment(s.device, s.console, TCP_RST | TCP_ACK, {}, at);
                else if (why == LinkError::Closed)
                    segment(s.device, s.console, TCP_FIN | TCP_ACK, {}, at);
                else
                    segment(s.console, s.device, TCP_FIN | TCP_ACK, {}, at); // the link gave up and shut it
                stream.reset();
            }
            break;
        case EventKind::ConnectionStopped:
            if (stream) {
                segment(stream->console, stream->device,
                        static_cast<std::uint8_t>((event.resetByConsole ? TCP_RST : TCP_FIN) | TCP_ACK), {}, at);
                stream.reset();
            }
            break;
        case EventKind::ConnectFailed:
        case EventKind::UrgentData:
        case EventKind::Note: break;
        }
    }

    void segment(Side& from, Side& to, std::uint8_t flags, std::span<const std::uint8_t> payload,
                 std::int64_t wallMicroseconds)
    {
        // NOTE: both ends of one connection are of one family; the console's side decides.
        const bool v6 = from.address.isIpv6();
        const std::size_t ipSize = v6 ? IPV6_HEADER_SIZE : IPV4_HEADER_SIZE;
        const std::size_t tcpSize = TCP_HEADER_SIZE + payload.size();
        std::vector<std::uint8_t> packet(ipSize + tcpSize);
        std::uint8_t* ip = packet.data();
        // The checksum covers a pseudo-header of addresses, protocol and length.
        std::uint32_t sum = 0;
        const auto addToSum = [&sum](const std::uint8_t* bytes, std::size_t size) {
            for (std::size_t i = 0; i + 1 < size; i += 2)
                sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
        };
        if (v6) {
            ip[0] = 0x60; // IPv6, no traffic class or flow label
            put16(ip + 4, static_cast<std::uint16_t>(tcpSize));
            ip[6] = 6;  // next header: TCP
            ip[7] = 64; // hop limit
            std::copy(from.address.bytes.begin(), from.address.bytes.end(), ip + 8);
            std::copy(to.address.bytes.begin(), to.address.bytes.end(), ip + 24);
            addToSum(ip + 8, 32);
            std::array<std::uint8_t, 8> pseudo{};
            put32(pseudo.data(), static_cast<std::uint32_t>(tcpSize));
            pseudo[7] = 6;
            addToSum(pseudo.data(), pseudo.size());
        } else {
            ip[0] = 0x45; // IPv4, five words of header
            put16(ip + 2, static_cast<std::uint16_t>(packet.size()));
            put16(ip + 4, identification++);
            ip[6] = 0x40; // don't fragment
            ip[8] = 64;   // time to live
            ip[9] = 6;    // TCP
            std::copy_n(from.address.bytes.begin(), 4, ip + 12);
            std::copy_n(to.address.bytes.begin(), 4, ip + 16);
            put16(ip + 10, internetChecksum(ip, IPV4_HEADER_SIZE));
            std::array<std::uint8_t, 12> pseudo{};
            std::copy_n(from.address.bytes.begin(), 4, pseudo.data());
            std::copy_n(to.address.bytes.begin(), 4, pseudo.data() + 4);
            pseudo[9] = 6;
            put16(pseudo.data() + 10, static_cast<std::uint16_t>(tcpSize));
            addToSum(pseudo.data(), pseudo.size());
        }

        std::uint8_t* tcp = ip + ipSize;
        put16(tcp, from.address.port);
        put16(tcp + 2, to.address.port);
        put32(tcp + 4, from.nextSequence);
        put32(tcp + 8, (flags & TCP_ACK) ? to.nextSequence : 0);
        tcp[12] = 5 << 4; // five words of header
        tcp[13] = flags;
        put16(tcp + 14, 65535); // window
        std::copy(payload.begin(), payload.end(), tcp + TCP_HEADER_SIZE);
        put16(tcp + 16, internetChecksum(tcp, tcpSize, sum));

        from.nextSequence += static_cast<std::uint32_t>(payload.size()) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);

        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(wallMicroseconds / 1000000);
        header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(wallMicroseconds % 1000000);
        header.caplen = static_cast<bpf_u_int32>(packet.size());
        header.len = header.caplen;
        errno = 0;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
        if (writeError == 0 && std::ferror(pcap_dump_file(dumper)) != 0)
            writeError = errno != 0 ? errno : EIO;
    }
};

CaptureFile::CaptureFile(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// Closes the file if close was not called, but neither writes the held bytes nor reports a
// failure.
CaptureFile::~CaptureFile()
{
    if (m_state && m_state->dumper != nullptr)
        pcap_dump_close(m_state->dumper);
}

void UsePcapUtf8FileNames()
{
#ifdef _WIN32
    // File names are UTF-8 everywhere in velmora; libpcap on Windows takes the local code page unless told.
    static const bool utf8Names = [] {
        char message[PCAP_ERRBUF_SIZE] = {};
        return pcap_init(PCAP_CHAR_ENC_UTF_8, message) == 0;
    }();
    (void)utf8Names;
#endif
}

std::unique_ptr<CaptureFile> CaptureFile::create(const std::string& path, std::string* error)
{
    UsePcapUtf8FileNames();
    auto state = std::make_unique<State>();
    state->handle.reset(pcap_open_dead(DLT_RAW, 65535));
    if (!state->handle) {
        *error = "cannot start a capture";
        return nullptr;
    }
    state->dumper = pcap_dump_open(state->handle.get(), path.c_str());
    if (state->dumper == nullptr) {
        *error = pcap_geterr(state->handle.get());
        return nullptr;
    }
    state->path = path;
    return std::unique_ptr<CaptureFile>(new CaptureFile(std::move(state)));
}

void CaptureFile::add(const SessionEvent& event)
{
    m_state->add(event);
}

void CaptureFile::flush()
{
    if (m_state->dumper != nullptr)
        pcap_dump_flush(m_state->dumper);
}

bool CaptureFile::close(std::string* error)
{
    if (m_state->dumper == nullptr) {
        *error = "the capture is closed already";
        return false;
    }
    m_state->flushArrived();
    // pcap_dump reports nothing: a write that failed (a full disk) shows on the stream once flushed.
    std::FILE* file = pcap_dump_file(m_state->dumper);
    errno = 0;
    const bool written = pcap_dump_flush(m_state->dumper) == 0 && std::ferror(file) == 0;
    const int writeError = m_state->writeError != 0 ? m_state->writeError : errno;
    pcap_dump_close(m_state->dumper);
    m_state->dumper = nullptr;
    if (!written) {
        *error = "cannot write " + m_state->path + ": " + std::strerror(writeError != 0 ? writeError : EIO);
        // A capture cut short would open as a shorter conversation: a file it made is removed, and the
        // message says so (a device such as /dev/full is left alone).
        std::error_code ignored;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(m_state->path, ignored)) &&
            std::filesystem::remove(m_state->path, ignored))
            *error += "; the partial capture was removed";
        return false;
    }
    return true;
}

// A failed write does not stop the loop; it shows in the result of close.
bool WriteCapture(const std::string& path, const std::vector<SessionEvent>& events, std::string* error)
{
    const auto file = CaptureFile::create(path, error);
    if (!file)
        return false;
    for (const SessionEvent& event : events)
        file->add(event);
    return file->close(error);
}
