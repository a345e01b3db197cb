/*
 * Turns a saved file into a run of pieces: a connection opened, bytes to or from the device, a
 * connection ended. RecordingReader::open checks the device filter, tells the format by the file's
 * first bytes and returns one of two readers, which then owns the open file or pcap handle. Both
 * readers work alike: next() hands out the front of a queue and reads another line or packet only
 * when the queue is empty, since one input may yield no piece or several. When next() returns
 * false, an empty m_error means the end of the input and a filled one a fault.
 */
#include "recording_reader.h"

#include "device_link.h"
#include "frame.h"
#include "hex_converters.h"
#include "json_event.h"
#include "session_capture.h"
#include "socket_ops.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>

namespace {

// A line of JSON lines longer than this is no event velmora writes (a frame's whole hex is under 16 KiB).
constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;
// Bytes held for one direction of a stream while a segment before them is missing; past it the gap is
// given up as lost, so a capture that missed a packet cannot make the reader hold the rest of the file.
constexpr std::size_t MAX_WAITING_BYTES = std::size_t{4} << 20;
// Streams followed at once; the oldest is let go past it (a capture of a scan, say).
constexpr std::size_t MAX_OPEN_STREAMS = 4096;

struct DeviceFilter {
    std::optional<SocketAddress> address; // port 0: any port
    bool takes(const SocketAddress& device) const
    {
        if (!address)
            return true;
        return device.family == address->family && device.bytes == address->bytes &&
               (address->port == 0 || address->port == device.port);
    }
};

// Two kinds of nothing are kept apart: nullopt means the text was refused and *error is set, while
// a filter without an address means no text was given and all devices are wanted.
std::optional<DeviceFilter> parseFilter(const std::string& text, std::string* error)
{
    DeviceFilter filter;
    if (text.empty())
        return filter;
    const auto split = SplitHostAndPort(text, 0);
    if (split)
        filter.address = ParseNumericAddress(split->host, split->port);
    if (!filter.address) {
        *error = "--device takes an address such as 10.0.0.7, 10.0.0.7:8899 or [fe80::1]:8899, not '" + text + "'";
        return std::nullopt;
    }
    return filter;
}

// Reads errno, so it must be called before anything else that may change it, fclose included.
std::string fileError(const std::string& path)
{
    return "cannot read " + path + ": " + std::strerror(errno);
}

// velmora's own JSON lines, one event a line.
class JsonLinesReader final : public RecordingReader {
public:
    // Takes over the file: the destructor closes it, and the caller must not.
    JsonLinesReader(std::FILE* file, std::string path, DeviceFilter filter)
        : RecordingReader(Format::JsonLines), m_file(file), m_path(std::move(path)), m_filter(std::move(filter))
    {}
    ~JsonLinesReader() override { std::fclose(m_file); }

    bool next(RecordedPiece* piece) override
    {
        // A loop, since a blank line, a note or an event of a device not wanted is read without
        // queueing anything.
        while (m_queue.empty()) {
            if (!m_error.empty() || !readEvent())
                return false;
        }
        *piece = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

private:
    // Reads one line (without its newline) into m_line; false at the end of the file or at a fault.
    bool readLine()
    {
        switch (ReadBoundedLine(m_file, &m_line, MAX_LINE_BYTES)) {
        case LineRead::Line: return true;
        case LineRead::End: return false;
        // The line number is raised only after a line was read, so the line at fault here is
        // m_lineNumber + 1; fail() runs after the count and uses the number as it is.
        case LineRead::TooLong:
            m_error =
                m_path + ":" + std::to_string(m_lineNumber + 1) + ": a line of over 1 MiB is no event velmora writes";
            return false;
        case LineRead::Failed: m_error = fileError(m_path); return false;
        }
        return false;
    }

    void fail(const std::string& why) { m_error = m_path + ":" + std::to_string(m_lineNumber) + ": " + why; }

    // Reads the next line's event into the queue; false at the end or at a fault.
    bool readEvent()
    {
        if (!readLine())
            return false;
        ++m_lineNumber;
        // Blank lines are passed over but counted, so the line numbers in errors match the file.
        if (m_line.find_first_not_of(" \t\r") == std::string::npos)
            return true;
        std::string why;
        const auto line = ParseJsonEventLine(m_line, m_lineNumber == 1, &why);
        if (!line) {
            fail(why);
            return false;
        }
        const nlohmann::json& event = *line;
        const auto epoch = event.find("epoch_us");
        const std::string name = JsonStringField(event, "kind");
        RecordedPiece piece;
        piece.wallMicroseconds = RecordedTime(epoch->get<std::int64_t>());
        if (name == "connected") {
            const SocketAddress client = JsonAddressField(event, "local");
            const SocketAddress device = JsonAddressField(event, "peer");
            // Holds for the events that follow, up to the next "connected": the filter is not
            // asked again for them, they simply belong to the connection last announced.
            m_taking = m_filter.takes(device);
            if (!m_taking) {
                skip("connections with other devices");
                return true;
            }
            open(piece.wallMicroseconds, client, device);
            return true;
        }
        if (!m_taking)
            return true;
        std::optional<std::vector<std::uint8_t>> bytes;
        RecordedPiece::Kind direction = RecordedPiece::Kind::ToDevice;
        // SIZE_MAX stands for a count that is missing or no unsigned number. The two callers read
        // it differently: for "raw-sent" the std::min then keeps all the bytes, for "send-failed"
        // it is turned into 0 and none are kept.
        const auto bytesSent = [&]() -> std::size_t {
            const auto sent = event.find("bytes_sent");
            return sent != event.end() && sent->is_number_unsigned() ? sent->get<std::size_t>() : SIZE_MAX;
        };
        if (name == "sent" || name == "received" || name == "dropped" || name == "send-failed") {
            bytes = JsonFrameBytes(event, name == "dropped", &why);
            if (!bytes) {
                fail(why);
                return false;
            }
            // Only the part that went out counts as traffic: a frame of 20 bytes with bytes_sent 8
            // keeps its first 8, and one without the count keeps none.
            if (name == "send-failed")
                bytes->resize(std::min(bytes->size(), bytesSent() == SIZE_MAX ? 0 : bytesSent()));
            direction = name == "sent" || name == "send-failed" ? RecordedPiece::Kind::ToDevice
                                                                : RecordedPiece::Kind::FromDevice;
        } else if (name == "discarded" || name == "raw-sent") {
            bytes = JsonHexField(event, "bytes_hex");
            if (!bytes) {
                fail("bytes without their hex (\"bytes_hex\")");
                return false;
            }
            if (name == "raw-sent")
                bytes->resize(std::min(bytes->size(), bytesSent()));
            direction = name == "raw-sent" ? RecordedPiece::Kind::ToDevice : RecordedPiece::Kind::FromDevice;
        } else if (name == "device-closed" || name == "stopped") {
            // An end needs an open connection and is told once: "stopped" after "device-closed"
            // adds nothing.
            if (m_connection == 0 || m_ended)
                return true;
            const auto error = event.find("error");
            piece.kind = RecordedPiece::Kind::Ended;
            piece.connection = m_connection;
            piece.byDevice = name == "device-closed";
            piece.reset = error != event.end() && *error == "reset";
            m_ended = true;
            m_queue.push_back(std::move(piece));
            return true;
        } else {
            return true; // notes, connect attempts and failures carry no bytes
        }
        // Tested before a connection is opened below, so a failed send of which nothing went out
        // does not start one.
        if (bytes->empty())
            return true;
        // Bytes before any "connected" event, or after an end, get a connection of their own with
        // unknown addresses. So the bytes queued here always have an Opened piece ahead of them
        // with the same number.
        if (m_connection == 0 || m_ended)
            open(piece.wallMicroseconds, {}, {});
        piece.kind = direction;
        piece.connection = m_connection;
        piece.bytes = std::move(*bytes);
        m_queue.push_back(std::move(piece));
        return true;
    }

    // Numbers start at 1, which leaves 0 to mean that no connection was opened yet. Clearing
    // m_ended here lets the new connection have its own end.
    void open(std::int64_t time, const SocketAddress& client, const SocketAddress& device)
    {
        RecordedPiece piece;
        piece.kind = RecordedPiece::Kind::Opened;
        piece.connection = ++m_connection;
        piece.wallMicroseconds = time;
        piece.client = client;
        piece.device = device;
        m_devices[device.valid() ? FormatEndpoint(device) : std::string("(unknown)")] += 1;
        m_ended = false;
        m_queue.push_back(std::move(piece));
    }

    std::FILE* m_file;
    std::string m_path;
    DeviceFilter m_filter;
    std::string m_line;
    std::size_t m_lineNumber = 0;
    std::deque<RecordedPiece> m_queue;
    std::uint32_t m_connection = 0;
    bool m_ended = false;
    // True from the start, so that a file whose first events come before any "connected" is still
    // read.
    bool m_taking = true;
};

// Network byte order, high byte first: 08 00 gives 0x0800. The caller must have checked that two
// bytes are there.
std::uint16_t read16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}
// Each byte is widened to 32 unsigned bits before its shift; as a plain int, a first byte of 0x80
// or more would be shifted into the sign bit. Needs four readable bytes.
std::uint32_t read32(const std::uint8_t* at)
{
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

// A packet capture, TCP streams put back together.
class CaptureReader final : public RecordingReader {
public:
    // Takes over the handle, which the destructor closes. The link type is read once and holds for
    // every packet.
    CaptureReader(pcap_t* handle, std::string path, DeviceFilter filter)
        : RecordingReader(Format::Capture), m_handle(handle), m_path(std::move(path)), m_filter(std::move(filter)),
          m_linkType(pcap_datalink(handle))
    {}
    ~CaptureReader() override { pcap_close(m_handle); }

    // Must agree with unwrap(): a type added here also needs its header length there, or unwrap's
    // default takes the frame to start with the IP header, as is right for DLT_RAW, DLT_IPV4 and
    // DLT_IPV6.
    static bool knowsLinkType(int type)
    {
        switch (type) {
        case DLT_EN10MB:
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
        case DLT_NULL:
        case DLT_LOOP:
        case DLT_LINUX_SLL:
        case DLT_LINUX_SLL2: return true;
        default: return false;
        }
    }

    bool next(RecordedPiece* piece) override
    {
        // The queue is looked at before m_finished, so the pieces that finish() queues at the end
        // of the capture are still handed out.
        while (m_queue.empty()) {
            if (!m_error.empty() || m_finished)
                return false;
            readPacket();
        }
        *piece = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

private:
    // A segment that came too early, perhaps with no bytes and only its FIN. It keeps no time of
    // its own: once released, its piece bears the time of the packet that released it.
    struct Waiting {
        std::vector<std::uint8_t> bytes;
        bool fin = false;
    };
    // One way of a stream. next and position move together by the same amounts; next wraps at 32
    // bits as TCP's numbers do, position does not, so the map stays in stream order past 4 GiB.
    struct Direction {
        bool started = false;
        std::uint32_t next = 0;                   // the sequence number of the next byte to hand on
        std::uint64_t position = 0;               // how many sequence numbers came before it, not wrapping
        std::map<std::uint64_t, Waiting> waiting; // segments ahead of a missing one, by position
        std::size_t waitingBytes = 0;
        bool finished = false;
    };
    // Both ways of one connection. ended says that its Ended piece is queued, which the first FIN
    // does already, while the other way may still carry bytes. lastPacket tells dropOldestStream
    // which stream has been quiet longest.
    struct Stream {
        std::uint32_t connection = 0;
        SocketAddress client;
        SocketAddress device;
        Direction toDevice;
        Direction fromDevice;
        bool ended = false;
        std::uint64_t lastPacket = 0;
    };
    // The two ends of a stream, lower first, so both directions find it.
    using Key = std::pair<std::array<std::uint8_t, 19>, std::array<std::uint8_t, 19>>;
    // One byte of family, 16 of address and 2 of port make the 19. The port goes in high byte
    // first: 8899 is 0x22C3 and becomes 0x22, 0xC3.
    static std::array<std::uint8_t, 19> keyOf(const SocketAddress& address)
    {
        std::array<std::uint8_t, 19> key{};
        key[0] = static_cast<std::uint8_t>(address.family);
        std::memcpy(&key[1], address.bytes.data(), 16);
        key[17] = static_cast<std::uint8_t>(address.port >> 8);
        key[18] = static_cast<std::uint8_t>(address.port);
        return key;
    }

    void readPacket()
    {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        // libpcap owns data, and the next call may overwrite it, so whatever must last is copied
        // into a piece or a Waiting slot while the packet is handled.
        const int result = pcap_next_ex(m_handle, &header, &data);
        // For a saved file this result means that no packets are left, which is no error.
        if (result == PCAP_ERROR_BREAK) {
            finish();
            return;
        }
        if (result != 1) {
            m_error = m_path + ": packet " + std::to_string(m_packet + 1) + ": " + pcap_geterr(m_handle) +
                      " (the capture may be cut short)";
            return;
        }
        ++m_packet;
        // pcapng stamps 64 bits: a second count past what microseconds hold is clamped, not overflowed.
        const std::int64_t seconds =
            std::clamp<std::int64_t>(header->ts.tv_sec, 0, MAX_RECORDED_MICROSECONDS / 1000000);
        // tv_usec holds microseconds whatever the file's own precision, because open() asks
        // libpcap for that unit.
        const std::int64_t time = RecordedTime(seconds * 1000000 + header->ts.tv_usec);
        m_lastTime = time;
        const bool cut = header->caplen < header->len;
        packet(time, data, header->caplen, cut);
    }

    // Where the IP packet starts in a frame of the capture's link type, and which IP it is.
    bool unwrap(const std::uint8_t*& at, std::size_t& size)
    {
        std::size_t skipBytes = 0;
        switch (m_linkType) {
        case DLT_EN10MB: {
            skipBytes = 14;
            if (size < 14)
                return false;
            std::uint16_t type = read16(at + 12);
            // Each VLAN tag puts 4 bytes before the real type. With one tag, the type at 12 is
            // 0x8100, the next is read at 14 + 2 = 16 and the header grows to 18 bytes. After two
            // tags a third is not followed, and the frame counts as not IP.
            for (int tags = 0; (type == 0x8100 || type == 0x88A8) && tags < 2; ++tags) {
                if (size < skipBytes + 4)
                    return false;
                type = read16(at + skipBytes + 2);
                skipBytes += 4;
            }
            if (type != 0x0800 && type != 0x86DD)
                return false;
            break;
        }
        // The protocol fields of these headers are not looked at; packet() judges by the version
        // in the first byte after them.
        case DLT_NULL:
        case DLT_LOOP: skipBytes = 4; break;
        case DLT_LINUX_SLL: skipBytes = 16; break;
        case DLT_LINUX_SLL2: skipBytes = 20; break;
        default: break;
        }
        if (size < skipBytes)
            return false;
        at += skipBytes;
        size -= skipBytes;
        return true;
    }

    // Checks a packet from the outside in, each length before the bytes it covers are read. A
    // packet either is counted under a reason by skip() or goes to segment() with its addresses,
    // ports and payload.
    void packet(std::int64_t time, const std::uint8_t* at, std::size_t size, bool cut)
    {
        if (!unwrap(at, size) || size < 1) {
            skip("packets that are not IP");
            return;
        }
        SocketAddress source, destination;
        std::size_t ipHeader = 0;
        std::size_t ipTotal = 0;
        const int version = at[0] >> 4;
        if (version == 4) {
            if (size < 20 || (at[0] & 0x0F) < 5) {
                skip("packets that are not IP");
                return;
            }
            // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the least an IPv4
            // header may have.
            ipHeader = std::size_t(at[0] & 0x0F) * 4;
            ipTotal = read16(at + 2);
            // The mask covers the "more fragments" bit and the 13 bits of offset but leaves out
            // "don't fragment" (0x4000), which ordinary TCP packets often carry.
            if ((read16(at + 6) & 0x3FFF) != 0) {
                skip("IP fragments (not put back together)");
                return;
            }
            if (at[9] != 6) {
                skip("packets of other protocols than TCP");
                return;
            }
            // Port 0 for now: the ports stand in the TCP header, whose place and length are
            // checked further down.
            source = SocketAddress::fromIpv4(read32(at + 12), 0);
            destination = SocketAddress::fromIpv4(read32(at + 16), 0);
        } else if (version == 6) {
            if (size < 40) {
                skip("packets that are not IP");
                return;
            }
            // IPv6 gives the length without its fixed header, IPv4 with it; adding 40 lets the
            // checks below treat both alike.
            ipTotal = 40 + std::size_t(read16(at + 4));
            std::uint8_t nextHeader = at[6];
            ipHeader = 40;
            // Hop-by-hop, routing and destination options may stand before TCP; a few at most.
            for (int hops = 0; hops < 8 && (nextHeader == 0 || nextHeader == 43 || nextHeader == 60); ++hops) {
                if (size < ipHeader + 8)
                    return skip("packets that are not IP");
                // The next type must be read before ipHeader moves on. The length byte counts
                // units of 8 bytes beyond the first: 0 means 8 bytes, 1 means 16.
                nextHeader = at[ipHeader];
                ipHeader += (std::size_t(at[ipHeader + 1]) + 1) * 8;
            }
            if (nextHeader == 44)
                return skip("IP fragments (not put back together)");
            if (nextHeader != 6)
                return skip("packets of other protocols than TCP");
            std::uint8_t address[16];
            std::memcpy(address, at + 8, 16);
            source = SocketAddress::fromIpv6(address, 0);
            std::memcpy(address, at + 24, 16);
            destination = SocketAddress::fromIpv6(address, 0);
        } else {
            skip("packets that are not IP");
            return;
        }
        // 20 bytes is the shortest TCP header. Both lengths must hold it: size is what was
        // captured, ipTotal what the packet says of itself.
        if (size < ipHeader + 20 || ipTotal < ipHeader + 20) {
            skip("TCP segments cut short by the capture");
            return;
        }
        const std::uint8_t* tcp = at + ipHeader;
        // The upper four bits count 32-bit words: 0x50 gives 20 bytes, and more than that means
        // options, which are stepped over.
        const std::size_t tcpHeader = std::size_t(tcp[12] >> 4) * 4;
        source.port = read16(tcp);
        destination.port = read16(tcp + 2);
        const std::uint32_t sequence = read32(tcp + 4);
        const std::uint8_t flags = tcp[13];
        if (tcpHeader < 20 || ipTotal < ipHeader + tcpHeader || size < ipHeader + tcpHeader) {
            skip("TCP segments cut short by the capture");
            return;
        }
        // The IP length, not what was captured: an Ethernet frame pads short packets.
        std::size_t payload = ipTotal - ipHeader - tcpHeader;
        // May be more than payload: a 60-byte Ethernet frame holds 46 bytes after its header, so
        // an IP packet of 40 bytes with no payload shows 6 captured bytes, all padding.
        const std::size_t captured = size - ipHeader - tcpHeader;
        // The bytes that were captured are still used. Of a payload of 1460 with 42 captured, 42
        // are handed on, and the next segment then lies 1418 ahead and waits as behind any other
        // gap.
        if (captured < payload || cut) {
            skip("TCP segments cut short by the capture's snap length (their bytes are lost)");
            payload = std::min(payload, captured);
        }
        segment(time, source, destination, sequence, flags, {tcp + tcpHeader, payload});
    }

    static constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;

    void segment(std::int64_t time, const SocketAddress& source, const SocketAddress& destination,
                 std::uint32_t sequence, std::uint8_t flags, std::span<const std::uint8_t> payload)
    {
        const auto a = keyOf(source), b = keyOf(destination);
        const Key key = a < b ? Key{a, b} : Key{b, a};
        auto found = m_streams.find(key);
        // A SYN without ACK is the client's first packet. Only this one may replace an ended
        // stream on the same ports; a SYN repeated on a live stream finds its direction started
        // and changes nothing.
        const bool opening = (flags & SYN) != 0 && (flags & ACK) == 0;
        if (found != m_streams.end() && opening && found->second.ended) {
            m_streams.erase(found); // the same ports again: a new connection
            found = m_streams.end();
        }
        if (found == m_streams.end() && (flags & SYN) == 0 && payload.empty())
            return; // a late ACK, FIN or reset of a stream that is over, or one never seen: nothing to read
        if (found == m_streams.end()) {
            // The device side is settled by the surest sign first: the handshake, then the address
            // asked for, then the usual port. If both ends use LINK_PORT, the destination is
            // taken.
            SocketAddress device;
            if (opening)
                device = destination;
            else if ((flags & SYN) != 0)
                device = source; // the SYN-ACK comes from the device
            else if (m_filter.address && m_filter.takes(destination))
                device = destination;
            else if (m_filter.address && m_filter.takes(source))
                device = source;
            else if (destination.port == LINK_PORT || source.port == LINK_PORT)
                device = destination.port == LINK_PORT ? destination : source;
            // No sign applied, and device is still the invalid default. No stream is kept, so
            // later packets are tried afresh and a clearer one can still open it.
            if (!device.valid()) {
                skip("packets of connections whose device side the capture does not show (no handshake; "
                     "--device names it)");
                return;
            }
            // Needed for devices found by the handshake or by port, which were not yet held
            // against the filter.
            if (!m_filter.takes(device)) {
                skip("packets of connections with other devices");
                return;
            }
            // Room is made before the new stream goes in, so the map does not grow past the limit.
            if (m_streams.size() >= MAX_OPEN_STREAMS)
                dropOldestStream(time);
            Stream stream;
            stream.connection = ++m_connection;
            stream.device = device;
            stream.client = device == destination ? source : destination;
            m_devices[FormatEndpoint(device)] += 1;
            found = m_streams.emplace(key, std::move(stream)).first;
            RecordedPiece piece;
            piece.kind = RecordedPiece::Kind::Opened;
            piece.connection = found->second.connection;
            piece.wallMicroseconds = time;
            piece.client = found->second.client;
            piece.device = found->second.device;
            m_queue.push_back(std::move(piece));
        }
        Stream& stream = found->second;
        stream.lastPacket = m_packet;
        const bool fromDevice = source == stream.device;
        Direction& direction = fromDevice ? stream.fromDevice : stream.toDevice;
        // A reset closes both ways at once. The erase leaves stream and direction dangling, hence
        // the return right after it.
        if ((flags & RST) != 0) {
            end(stream, time, fromDevice, true);
            m_streams.erase(found);
            return;
        }
        // Sets where the bytes begin: a SYN numbered 1000 makes 1001 the first byte. A repeated
        // SYN must not set it back, so a direction already started is left alone.
        if ((flags & SYN) != 0) {
            if (!direction.started) {
                direction.started = true;
                direction.next = sequence + 1; // the SYN takes one number
            }
            return;
        }
        // The first segment seen becomes the start; one with a lower number that arrives later
        // counts as sent before.
        if (!direction.started) {
            direction.started = true; // the capture began after the handshake
            direction.next = sequence;
        }
        take(stream, direction, time, fromDevice, sequence, payload, (flags & FIN) != 0);
        // One FIN closes only its own way, so the stream stays until both are finished. After the
        // erase, stream and direction must not be used.
        if (stream.toDevice.finished && stream.fromDevice.finished)
            m_streams.erase(found);
    }

    // Hands on what the segment adds in order, and what waited for it.
    void take(Stream& stream, Direction& direction, std::int64_t time, bool fromDevice, std::uint32_t sequence,
              std::span<const std::uint8_t> payload, bool fin)
    {
        // No bytes follow a FIN, so anything later in this direction is a repeat.
        if (direction.finished)
            return;
        // The signed difference survives the wrap of sequence numbers: with next at 0xFFFFFFF0,
        // sequence 0x10 is 32 ahead. Zero means just in turn, and a negative value means that the
        // segment starts with bytes already handed on.
        const auto offset = static_cast<std::int32_t>(sequence - direction.next);
        if (offset > 0) {
            // Ahead of what is missing: it waits, within a limit.
            Waiting& slot = direction.waiting[direction.position + static_cast<std::uint64_t>(offset)];
            // The same position may come twice; the longer copy is kept and only the difference is
            // added to the count: 100 bytes, then 160, adds 60.
            if (slot.bytes.size() < payload.size()) {
                direction.waitingBytes += payload.size() - slot.bytes.size();
                slot.bytes.assign(payload.begin(), payload.end());
            }
            slot.fin = slot.fin || fin;
            if (direction.waitingBytes > MAX_WAITING_BYTES)
                giveUpGap(stream, direction, time, fromDevice);
            return;
        }
        // offset is zero or negative here, and its opposite is how many numbers came before. It is
        // widened first because the lowest 32-bit value has no positive counterpart.
        handOn(stream, direction, time, fromDevice, static_cast<std::size_t>(-static_cast<std::int64_t>(offset)),
               payload, fin);
        // The bytes just handed on may have closed the gap before a waiting segment.
        drain(stream, direction, time, fromDevice);
    }

    // Hands on bytes whose first `old` came before (a retransmission: taken once).
    void handOn(Stream& stream, Direction& direction, std::int64_t time, bool fromDevice, std::size_t old,
                std::span<const std::uint8_t> bytes, bool fin)
    {
        // A bare ACK with an old number repeats nothing and is not counted.
        if (old > 0 && (!bytes.empty() || fin))
            skip("TCP segments sent again (taken once)");
        // A FIN takes the number after the bytes: one that came before is old too.
        if (old > bytes.size() || (old == bytes.size() && !fin))
            return;
        // old is at most the size here, so the cut stays in range: 40 old bytes of 100 leave the
        // last 60, and 100 of 100 with a FIN leave only the FIN.
        bytes = bytes.subspan(old);
        if (!bytes.empty()) {
            RecordedPiece piece;
            piece.kind = fromDevice ? RecordedPiece::Kind::FromDevice : RecordedPiece::Kind::ToDevice;
            piece.connection = stream.connection;
            piece.wallMicroseconds = time;
            piece.bytes.assign(bytes.begin(), bytes.end());
            m_queue.push_back(std::move(piece));
            direction.next += static_cast<std::uint32_t>(bytes.size());
            direction.position += bytes.size();
        }
        // Comes after the bytes, so a segment's last bytes are queued ahead of the end it brings.
        if (fin) {
            direction.next += 1;
            direction.position += 1;
            direction.finished = true;
            end(stream, time, fromDevice, false);
        }
    }

    // Hands on the waiting segments that now follow on.
    void drain(Stream& stream, Direction& direction, std::int64_t time, bool fromDevice)
    {
        // finished is tested each round, since handOn sets it when a waiting segment brings the
        // FIN.
        while (!direction.waiting.empty() && !direction.finished) {
            const auto first = direction.waiting.begin();
            if (first->first > direction.position)
                return;
            // Waiting segments may overlap what has arrived since: at position 500, one that waits
            // at 450 with 120 bytes has 50 old ones and hands on 70.
            const std::size_t old = static_cast<std::size_t>(direction.position - first->first);
            // Moved out before the erase, because handOn only gets a view of the bytes and they
            // must outlive the map entry.
            Waiting segment = std::move(first->second);
            direction.waitingBytes -= segment.bytes.size();
            direction.waiting.erase(first);
            handOn(stream, direction, time, fromDevice, old, segment.bytes, segment.fin);
        }
    }

    // The bytes before the first waiting segment will not come: counted as lost, and the stream goes on
    // after them (the frame reader finds the next frame).
    void giveUpGap(Stream& stream, Direction& direction, std::int64_t time, bool fromDevice)
    {
        if (direction.waiting.empty())
            return;
        // Above zero, because drain() leaves no segment at or before position unless the direction
        // is finished. With position 1000 and the first segment at 2460, 1460 bytes are counted as
        // lost. The first segment then follows on directly, so each call releases at least one.
        const std::uint64_t gap = direction.waiting.begin()->first - direction.position;
        skip("bytes the capture missed (lost from a stream; the frames around them are read as they are)", gap);
        direction.next += static_cast<std::uint32_t>(gap);
        direction.position += gap;
        drain(stream, direction, time, fromDevice);
    }

    // More streams open than followed: the one quiet longest is let go.
    void dropOldestStream(std::int64_t time)
    {
        // The map must not be empty, which holds because segment() calls this only at the limit.
        auto oldest = m_streams.begin();
        for (auto it = m_streams.begin(); it != m_streams.end(); ++it)
            if (it->second.lastPacket < oldest->second.lastPacket)
                oldest = it;
        // Must come before the erase: it queues the bytes that still waited. No Ended piece is
        // made up for the stream, since the capture showed none.
        closeOut(oldest->second, time);
        skip("connections let go unfinished, with more than " + std::to_string(MAX_OPEN_STREAMS) + " open at once");
        m_streams.erase(oldest);
    }

    // What a stream still waits for is given up, in the order of the connections.
    void closeOut(Stream& stream, std::int64_t time)
    {
        for (const bool fromDevice : {false, true}) {
            Direction& direction = fromDevice ? stream.fromDevice : stream.toDevice;
            // Comes to an end because every giveUpGap takes at least one segment out of the map,
            // or reaches the FIN.
            while (!direction.waiting.empty() && !direction.finished)
                giveUpGap(stream, direction, time, fromDevice);
        }
    }

    void finish()
    {
        m_finished = true;
        std::vector<Stream*> open;
        for (auto& [key, stream] : m_streams)
            open.push_back(&stream);
        // The map is in order of addresses; sorting by number gives the last pieces in the order
        // in which the connections were opened. The pointers hold because nothing is erased before
        // the clear().
        std::sort(open.begin(), open.end(),
                  [](const Stream* a, const Stream* b) { return a->connection < b->connection; });
        for (Stream* stream : open) {
            closeOut(*stream, m_lastTime);
            // Asked after closeOut, which may itself come upon a waiting FIN and end the stream.
            if (!stream->ended)
                skip("connections still open when the capture ends");
        }
        m_streams.clear();
    }

    void end(Stream& stream, std::int64_t time, bool byDevice, bool reset)
    {
        // The first FIN or reset decides who closed and how. The other side's FIN adds no second
        // piece, though its bytes may still follow this one under the same connection.
        if (stream.ended)
            return;
        stream.ended = true;
        RecordedPiece piece;
        piece.kind = RecordedPiece::Kind::Ended;
        piece.connection = stream.connection;
        piece.wallMicroseconds = time;
        piece.byDevice = byDevice;
        piece.reset = reset;
        m_queue.push_back(std::move(piece));
    }

    pcap_t* m_handle;
    std::string m_path;
    DeviceFilter m_filter;
    int m_linkType;
    std::uint64_t m_packet = 0;
    bool m_finished = false;
    std::uint32_t m_connection = 0;
    std::int64_t m_lastTime = 0;
    std::map<Key, Stream> m_streams;
    std::deque<RecordedPiece> m_queue;
};

} // namespace

// The limit is tested before a character is added, so a line of exactly maxBytes passes and one
// more gives TooLong, with the rest of that line left unread. A carriage return before the newline
// stays in the line.
LineRead ReadBoundedLine(std::FILE* file, std::string* line, std::size_t maxBytes)
{
    line->clear();
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        if (c == '\n')
            return LineRead::Line;
        if (line->size() >= maxBytes)
            return LineRead::TooLong;
        *line += static_cast<char>(c);
    }
    // Tested first, since EOF also stands for a failed read, which would otherwise pass for the
    // end or for a last line.
    if (std::ferror(file))
        return LineRead::Failed;
    return line->empty() ? LineRead::End : LineRead::Line; // a last line without its newline counts
}

std::unique_ptr<RecordingReader> RecordingReader::open(const std::string& path, const RecordingOptions& options,
                                                       std::string* error)
{
    // Done before the file is touched, so a refused device address leaves nothing to close.
    const auto filter = parseFilter(options.device, error);
    if (!filter)
        return nullptr;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = fileError(path);
        return nullptr;
    }
    // What the file is comes from its first bytes, not its name.
    std::uint8_t head[4] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    if (got == 0) {
        *error = std::ferror(file) ? fileError(path) : path + " is empty: no recording";
        std::fclose(file);
        return nullptr;
    }
    const std::uint32_t magic = read32(head);
    // The first four values are two magic numbers, each in either byte order; the last reads the
    // same both ways. got must be 4, as a shorter file leaves zeros in head.
    const bool capture = got == 4 && (magic == 0xA1B2C3D4 || magic == 0xD4C3B2A1 || magic == 0xA1B23C4D ||
                                      magic == 0x4D3CB2A1 || magic == 0x0A0D0D0A);
    if (!capture) {
        std::size_t first = 0;
        while (first < got && (head[first] == ' ' || head[first] == '\t' || head[first] == '\r' || head[first] == '\n'))
            ++first;
        // If the bytes read are all white space, the file still goes to the JSON reader, which
        // passes over blank lines.
        if (first < got && head[first] != '{') {
            // A transcript starts with its date line ("# 2026-12-15, local time UTC+0100"): it is told
            // apart, since it is velmora's own and the user may well have meant it.
            std::string start(64, '\0');
            std::rewind(file);
            start.resize(std::fread(start.data(), 1, start.size(), file));
            std::fclose(file);
            // The date line's "# 2026-12-15" is 12 characters long, so the text after it must be
            // found at exactly 12.
            const bool transcript =
                start.size() > 30 && start.starts_with("# ") && start.find(", local time UTC") == 12;
            if (transcript) {
                *error = path + " is a velmora transcript, which is for people: it holds no reply times and "
                                "no bytes but the frames'; open the JSON lines (velmora-cli -f jsonl) or the "
                                "capture of the same conversation";
                return nullptr;
            }
            *error = path + " is neither a packet capture (pcap, pcapng) nor velmora's JSON lines";
            return nullptr;
        }
        // The bytes read for the test belong to the first line, so reading starts over. From here
        // the reader owns the file.
        std::rewind(file);
        return std::make_unique<JsonLinesReader>(file, path, *filter);
    }
    // libpcap opens the path by itself; this handle served only to look at the first bytes.
    std::fclose(file);
    UsePcapUtf8FileNames();
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, message);
    if (handle == nullptr) {
        *error = path + ": " + message;
        return nullptr;
    }
    // Refused here with the type's name, rather than reading a whole capture and counting each
    // packet as not IP. The handle is closed only after the message is built, since the type is
    // read from it.
    if (!CaptureReader::knowsLinkType(pcap_datalink(handle))) {
        const char* name = pcap_datalink_val_to_name(pcap_datalink(handle));
        const std::string type =
            name != nullptr ? std::string(name) : "link type " + std::to_string(pcap_datalink(handle));
        *error = path + ": a capture of " + type +
                 " frames, which hold no TCP this reads (Ethernet, raw IP, loopback and Linux cooked captures do)";
        pcap_close(handle);
        return nullptr;
    }
    return std::make_unique<CaptureReader>(handle, path, *filter);
}
