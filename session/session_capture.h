#pragma once

// Writes the frames of a session record as a packet capture (pcap, raw IPv4), so Wireshark and tshark
// with the velmora dissector show the conversation. The frames travel in invented loopback-style TCP
// segments: a handshake, then one segment per frame in its direction, with sequence numbers that run on
// in each direction, around the exact frame bytes. Bytes the receiver discarded are not in the record,
// so they are not in the capture either.

#include "session_record.h"

#include <cstdint>
#include <string>
#include <vector>

struct CaptureEndpoints {
    std::uint32_t consoleAddress = 0x7F000001; // 127.0.0.1, host order
    std::uint16_t consolePort = 50000;
    std::uint32_t deviceAddress = 0x7F000001;
    std::uint16_t devicePort = 8899;
};

// Writes events' frames to path. False with *error set when the file cannot be written.
bool WriteCapture(const std::string& path, const std::vector<SessionEvent>& events, const CaptureEndpoints& endpoints,
                  std::string* error);
