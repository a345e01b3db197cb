/*
 * Rebuilds TCP conversations from session events and writes them through libpcap as raw IPv4
 * packets whose headers are made here. CaptureFile::add hands an event to State::add, which picks
 * the side that speaks; segment then builds the packet, advances that side's sequence number and
 * dumps it. Device bytes wait in a buffer until the arrival time changes, an event of another sort
 * comes or the file is closed, so close must run for the last of them to be written. The open
 * stream and its sequence numbers carry over from event to event, so events must come in record
 * order.
 */
#include "session_capture.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// Neither header carries options, so each has its minimum size and a full segment holds 65535 - 40
// = 65495 bytes of payload.
constexpr std::size_t IP_HEADER_SIZE = 20;
constexpr std::size_t TCP_HEADER_SIZE = 20;
// What one invented segment carries at most, so its IPv4 length fits 16 bits.
constexpr std::size_t MAX_SEGMENT_PAYLOAD = 65535 - IP_HEADER_SIZE - TCP_HEADER_SIZE;
constexpr std::uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_ACK = 0x10;
constexpr std::uint32_t LOOPBACK = 0x7F000001;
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

// The device's address and port from a connect event's text ("127.0.0.2:8899", perhaps followed by
// " (host name)"), for records that do not carry the connection's endpoints.
std::pair<std::uint32_t, std::uint16_t> deviceFromText(std::string_view text)
{
    unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
    // sscanf needs a terminated string, which a string_view does not promise. Forty characters are
    // ample for the longest address and port, 21 characters; a host name after them is ignored.
    const std::string copy(text.substr(0, 40));
    if (std::sscanf(copy.c_str(), "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port) == 5 && a < 256 && b < 256 && c < 256 &&
        d < 256 && port > 0 && port < 65536)
        return {a << 24 | b << 16 | c << 8 | d, static_cast<std::uint16_t>(port)};
    return {LOOPBACK, 8899};
}

// One side of a TCP connection.
struct Side {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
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
    // Null once closed, which keeps close and the destructor from closing it twice.
    pcap_dumper_t* dumper = nullptr;
    std::string path;
    // Empty between connections; bytes that come then start a stream through currentStream.
    std::optional<Stream> stream;
    std::optional<std::int64_t> attemptMicroseconds; // when the connect being made began
    int connections = 0;
    std::uint16_t identification = 1;
    // Bytes from the device that arrived in one chunk (their events share one arrival time) go out as
    // one segment, as they came.
    std::vector<std::uint8_t> arrived;
    std::int64_t arrivedMicroseconds = 0;

    // Replaces any stream still open, without writing an end for it. The count spaces out the
    // starting sequence numbers: connection 1 starts at 1000 for the console and 5001000 for the
    // device.
    Stream& openStream(std::uint32_t deviceAddress, std::uint16_t devicePort, std::uint32_t consoleAddress,
                       std::uint16_t consolePort)
    {
        ++connections;
        Stream fresh;
        fresh.console = {consoleAddress, consolePort, 1000u * static_cast<std::uint32_t>(connections)};
        fresh.device = {deviceAddress, devicePort, 5000000u + 1000u * static_cast<std::uint32_t>(connections)};
        return stream.emplace(fresh);
    }

    // A stream for bytes whose connection began before what the record still holds: it starts without
    // a handshake, as a capture started mid-connection would.
    Stream& currentStream()
    {
        if (!stream)
            openStream(LOOPBACK, 8899, LOOPBACK, static_cast<std::uint16_t>(FIRST_INVENTED_PORT + connections));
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
        // Must come before the switch: held bytes belong ahead of this event's packets, and in the
        // old stream before a case below replaces or ends it.
        if (!arrival)
            flushArrived();
        switch (event.kind) {
        // Only the time is kept; no SYN is written until the connection succeeds, so a failed
        // attempt leaves no packets.
        case EventKind::ConnectAttempt: attemptMicroseconds = at; break;
        case EventKind::Connected: {
            const ConnectionEndpoints& ends = event.endpoints;
            // The lambda names its return type so that s refers to the stored stream. With a copy,
            // the sequence numbers advanced by the handshake would be lost.
            Stream& s = ends.known() ? openStream(ends.peerAddress, ends.peerPort, ends.localAddress, ends.localPort)
                                     : [&]() -> Stream& {
                const auto [address, port] = deviceFromText(event.text());
                return openStream(address, port, LOOPBACK,
                                  static_cast<std::uint16_t>(FIRST_INVENTED_PORT + connections));
            }();
            // For connection 1 the SYN carries 1000, the reply carries 5001000 and acknowledges
            // 1001, and the last ACK carries 1001 and acknowledges 5001001.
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
            // The cap keeps first(sent) within the span. A 30-byte frame that failed after 12
            // bytes yields a 12-byte segment.
            if (event.failure)
                sent = std::min<std::size_t>(sent, event.failure.bytesSent);
            // A failed send without a reason tells no count and is taken as nothing sent, whereas
            // raw bytes without a failure all went out.
            if (event.kind == EventKind::SendFailed && !event.failure)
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
                // An end without a reason counts as an orderly close by the device.
                const LinkError why = event.failure ? event.failure.error : LinkError::Closed;
                if (why == LinkError::Reset)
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
                segment(stream->console, stream->device, TCP_FIN | TCP_ACK, {}, at);
                stream.reset();
            }
            break;
        case EventKind::ConnectFailed:
        case EventKind::UrgentData:
        case EventKind::Note: break;
        }
    }

    // Builds and dumps one packet, numbered from the sender's counter and acknowledging the
    // receiver's. The payload may be at most MAX_SEGMENT_PAYLOAD, or the 16-bit length would be
    // cut short; callers split longer data.
    void segment(Side& from, Side& to, std::uint8_t flags, std::span<const std::uint8_t> payload,
                 std::int64_t wallMicroseconds)
    {
        // The vector starts zeroed, which the checksum fields rely on and which leaves the unset
        // header fields at zero.
        std::vector<std::uint8_t> packet(IP_HEADER_SIZE + TCP_HEADER_SIZE + payload.size());
        std::uint8_t* ip = packet.data();
        ip[0] = 0x45; // IPv4, five words of header
        put16(ip + 2, static_cast<std::uint16_t>(packet.size()));
        put16(ip + 4, identification++);
        ip[6] = 0x40; // don't fragment
        ip[8] = 64;   // time to live
        ip[9] = 6;    // TCP
        put32(ip + 12, from.address);
        put32(ip + 16, to.address);
        // Comes after the other IP fields, since it covers them all.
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
        // The pseudo-header's sum goes in uninverted, and the payload must already be copied, as
        // both are covered.
        put16(tcp + 16, internetChecksum(tcp, TCP_HEADER_SIZE + payload.size(), sum));

        // SYN and FIN each take up one sequence number, as TCP demands; a bare ACK or an RST takes
        // none. After 100 bytes of payload 1001 becomes 1101.
        from.nextSequence += static_cast<std::uint32_t>(payload.size()) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);

        pcap_pkthdr header{};
        // 5250000 microseconds become 5 seconds and 250000 microseconds.
        header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(wallMicroseconds / 1000000);
        header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(wallMicroseconds % 1000000);
        header.caplen = static_cast<bpf_u_int32>(packet.size());
        header.len = header.caplen;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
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

std::unique_ptr<CaptureFile> CaptureFile::create(const std::string& path, std::string* error)
{
#ifdef _WIN32
    // File names are UTF-8 everywhere in velmora; libpcap on Windows takes the local code page unless told.
    static const bool utf8Names = [] {
        char message[PCAP_ERRBUF_SIZE] = {};
        return pcap_init(PCAP_CHAR_ENC_UTF_8, message) == 0;
    }();
    (void)utf8Names;
#endif
    auto state = std::make_unique<State>();
    // A handle with no device behind it, there to give the file its link type and packet limit.
    // DLT_RAW means packets begin at the IP header, as segment builds them.
    state->handle.reset(pcap_open_dead(DLT_RAW, 65535));
    if (!state->handle) {
        *error = "cannot start a capture";
        return nullptr;
    }
    state->dumper = pcap_dump_open(state->handle.get(), path.c_str());
    if (state->dumper == nullptr) {
        *error = pcap_geterr(state->handle.get());
        // The message is copied out before state goes and closes the handle that owns it.
        return nullptr;
    }
    state->path = path;
    return std::unique_ptr<CaptureFile>(new CaptureFile(std::move(state)));
}

void CaptureFile::add(const SessionEvent& event)
{
    m_state->add(event);
}

bool CaptureFile::close(std::string* error)
{
    if (m_state->dumper == nullptr) {
        *error = "the capture is closed already";
        return false;
    }
    // Has to precede the flush and the error check, so that a failure to write these last packets
    // is noticed too.
    m_state->flushArrived();
    // pcap_dump reports nothing: a write that failed (a full disk) shows on the stream once flushed.
    std::FILE* file = pcap_dump_file(m_state->dumper);
    // Cleared so an old value is not reported as the cause, and saved below before closing can
    // change it. If an earlier write failed but this flush succeeds, errno stays zero and EIO
    // stands in.
    errno = 0;
    const bool written = pcap_dump_flush(m_state->dumper) == 0 && std::ferror(file) == 0;
    const int writeError = errno;
    pcap_dump_close(m_state->dumper);
    m_state->dumper = nullptr;
    if (!written) {
        *error = "cannot write " + m_state->path + ": " + std::strerror(writeError != 0 ? writeError : EIO);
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
