#pragma once

// Writes a session record as a packet capture (pcap, raw IPv4), so Wireshark and tshark with the velmora
// dissector show the conversation. Each connection is its own TCP stream between the addresses and
// ports it ran between: its handshake (SYN when the attempt began), then the bytes that crossed the
// wire in each direction in the order they did, with sequence numbers that run on. Received bytes are
// all there, frames and whatever the receiver let go alike; of a failed send only the bytes that went
// out. A FIN or RST appears only where the record saw the connection end, from the side that ended it.
//
// libpcap writes the file. It writes the pcap format only (no pcapng), so the capture carries no
// comments; the transcript tells the events that carry no bytes.

#include "session_record.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CaptureFile {
public:
    // Nullptr with *error set when path cannot be written.
    static std::unique_ptr<CaptureFile> create(const std::string& path, std::string* error);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Events in the record's order; a listener of the record can write them as they become final.
    void add(const SessionEvent& event);
    // Writes out what is buffered, so a program that is ended now leaves a whole capture of what came
    // before.
    void flush();
    // Writes out what is buffered and closes the file. False with *error set when any write failed (a
    // full disk, say): the file is then not a whole capture.
    bool close(std::string* error);

private:
    struct State;
    explicit CaptureFile(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Makes libpcap take file names as UTF-8, as velmora passes them (Windows; nothing elsewhere).
void UsePcapUtf8FileNames();

// Writes events to path as one capture. False with *error set when the file cannot be written whole.
bool WriteCapture(const std::string& path, const std::vector<SessionEvent>& events, std::string* error);
