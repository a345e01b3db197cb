#pragma once

// What velmora-device --relay --record writes: the relayed conversation as velmora's own record, so a
// capture (.pcap) or JSON lines (.jsonl) of it reads as a console's recording would. What the client
// sent is cut into frames as the device would read them (a frame is a sent frame; garbage, a bad
// checksum or a frame cut short, raw bytes sent); what the device sent is read as the console reads it
// (received frames, dropped frames, discarded bytes). One connection is recorded at a time, each its own
// TCP stream in a capture.

#include "connection_endpoints.h"
#include "frame_reassembler.h"
#include "session_capture.h"
#include "session_receiver.h"
#include "session_record.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>

class RelayRecorder {
public:
    // Nullptr with *error saying why when path cannot be written or is neither .pcap nor .jsonl.
    static std::unique_ptr<RelayRecorder> create(const std::string& path, std::string* error);
    ~RelayRecorder();
    RelayRecorder(const RelayRecorder&) = delete;
    RelayRecorder& operator=(const RelayRecorder&) = delete;

    // A connection began: the client at endpoints.local relayed to the device at endpoints.peer.
    void connected(const std::string& device, const ConnectionEndpoints& endpoints);
    // Bytes as they went on, each direction from its own thread.
    void fromClient(std::span<const std::uint8_t> bytes);
    void fromDevice(std::span<const std::uint8_t> bytes);
    // The connection ended: by the device (a FIN, or a reset) or by the client.
    void ended(bool byDevice, bool reset);
    // Writes out what is buffered and closes the file; false with *error when the file is not whole.
    bool close(std::string* error);

private:
    RelayRecorder() = default;
    // What the client sends, as the device would read it.
    class ClientSide : public FrameObserver {
    public:
        explicit ClientSide(SessionRecord& record) : m_record(record) {}
        void frameAccepted(const FrameHeader&, std::span<const std::uint8_t> frame) override;
        void frameRejected(const FrameHeader&, std::span<const std::uint8_t> frame, std::uint32_t) override;
        void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason) override;

    private:
        SessionRecord& m_record;
    };

    SessionRecord m_record{1024, std::size_t{16} << 20};
    std::unique_ptr<CaptureFile> m_capture;
    std::FILE* m_lines = nullptr;
    std::string m_path;
    bool m_writeFailed = false;
    std::mutex m_clientMutex; // the client side's reassembler and the device side's are each one thread's
    ClientSide m_clientSide{m_record};
    FrameReassembler m_client;
    RecordingObserver m_deviceSide{m_record};
    FrameReassembler m_device;
};
