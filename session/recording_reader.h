#pragma once

// Reads a recorded conversation back as the bytes that crossed the wire, connection by connection and in
// the order they went: velmora's own JSON lines, or a packet capture (pcap or pcapng, velmora's own or
// one tcpdump, tshark or Wireshark made on any interface), with each TCP stream put back together:
// retransmitted bytes are taken once, segments that came out of order are put in order, and several
// connections at once are kept apart. Whatever holds no bytes of a console's connection (other
// protocols, fragments, a stream whose device side cannot be told) is passed over and counted.
//
// It reads as it goes: what it holds is bounded by the streams open at once (and a limit on the bytes
// waiting for a missing segment), never by the size of the file.

#include "connection_endpoints.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One thing a recording says happened on a connection.
struct RecordedPiece {
    enum class Kind {
        Opened,     // a connection began, between client and device
        ToDevice,   // bytes the console sent
        FromDevice, // bytes the device sent
        Ended,      // one side ended the connection: byDevice, reset
    };
    Kind kind = Kind::Opened;
    std::uint32_t connection = 0; // from 1, in the order the connections began
    std::int64_t wallMicroseconds = 0;
    std::vector<std::uint8_t> bytes;
    bool byDevice = false;
    bool reset = false;
    SocketAddress client; // Opened; unknown when the recording does not say
    SocketAddress device;
};

// The wall clock a recording may say, in microseconds since the epoch: 0 to 2^53 (the year 287,396),
// so no difference or scaling of two times can overflow. A time outside is taken as the nearest end.
inline constexpr std::int64_t MAX_RECORDED_MICROSECONDS = std::int64_t{1} << 53;
inline std::int64_t RecordedTime(std::int64_t microseconds)
{
    return microseconds < 0 ? 0 : microseconds > MAX_RECORDED_MICROSECONDS ? MAX_RECORDED_MICROSECONDS : microseconds;
}

// One line of a text file, without its newline, zero bytes and all; at most maxBytes of it.
enum class LineRead { Line, End, TooLong, Failed };
LineRead ReadBoundedLine(std::FILE* file, std::string* line, std::size_t maxBytes);

struct RecordingOptions {
    // Only the conversations with this device ("ADDRESS" or "ADDRESS:PORT"); empty for all.
    std::string device;
};

class RecordingReader {
public:
    enum class Format { JsonLines, Capture };

    // Nullptr with *error saying what the file is when it is no recording this reads: missing, empty,
    // foreign, a capture of a link type it does not know, a --device that is no address.
    static std::unique_ptr<RecordingReader> open(const std::string& path, const RecordingOptions& options,
                                                 std::string* error);
    virtual ~RecordingReader() = default;

    // The next piece, in the order of the recording; false at its end or at a fault, and then error()
    // says which and where (a truncated capture, a line that is not JSON).
    virtual bool next(RecordedPiece* piece) = 0;
    const std::string& error() const { return m_error; }
    Format format() const { return m_format; }

    // What was passed over, each with why and how often ("12 packets of other protocols").
    const std::map<std::string, std::uint64_t>& skipped() const { return m_skipped; }
    // The devices the conversations read went to, each with its connections ("10.0.0.7:8899" -> 3).
    const std::map<std::string, std::uint32_t>& devices() const { return m_devices; }

protected:
    explicit RecordingReader(Format format) : m_format(format) {}
    void skip(const std::string& why, std::uint64_t count = 1) { m_skipped[why] += count; }

    std::string m_error;
    std::map<std::string, std::uint32_t> m_devices;

private:
    Format m_format;
    std::map<std::string, std::uint64_t> m_skipped;
};
