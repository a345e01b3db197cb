#pragma once

#include "frame.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

// What the reassembler sees besides the text of good frames. The console needs none of it; the demo
// device and transcripts use it to report every frame and every dropped byte.
// Each frame is passed whole, header and payload; the span is valid only during the call.
class FrameObserver {
public:
    virtual ~FrameObserver() = default;
    // Called before the frame's text goes to the text sink.
    virtual void frameAccepted(const FrameHeader&, std::span<const std::uint8_t> /*frame*/) {}
    virtual void frameRejected(const FrameHeader&, std::span<const std::uint8_t> /*frame*/,
                               std::uint32_t /*computedChecksum*/)
    {}
    virtual void bytesDiscarded(std::span<const std::uint8_t> /*bytes*/, DiscardReason) {}
};

// Where the reassembler looks for the next frame after bytes that are not one. By position, the console's
// rule: the held bytes are let go whole, and frames are found again only when a read starts on one.
// Resynchronising: the held bytes are kept from the next occurrence of the magic on, so good frames
// behind garbage are found, whatever the reads the stream arrives in; the dropped bytes are reported all
// the same. A frame that fails its checksum is searched for a magic after its own, so a header that lies
// about its length cannot swallow the frames within that length.
enum class SyncMode { ByPosition, Resynchronise };

// Takes the decoded UTF-16 text of one good frame. The view is valid only during the call.
using TextSink = std::function<void(std::u16string_view)>;
// Pauses after a shown frame; returns false when the reader is being stopped, which ends the chunk: the
// frames still held are not shown and the held bytes are let go.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;

// Cuts frames off the front of a TCP byte stream. A frame is recognised only by its position: the held
// bytes always begin where the next frame must start, and whatever does not begin with a plausible
// header there is dropped whole. Each good frame's payload is decoded from UTF-8 (up to its first zero
// byte, malformed sequences replaced) and handed to the text sink. A reader that shows frames to a
// person can ask for a display pause after each and a diagnostic line with the count of bytes still held
// after every consumed frame; by default there is neither.
//
// Frames are taken off by advancing an offset; the remainder is moved to the front once per call, so a
// chunk full of small frames costs linear time. With nothing held, a chunk's frames are read in place
// and only an unfinished frame is copied. Nothing is allocated while reassembling.
class FrameReassembler {
public:
    static constexpr std::size_t BUFFER_SIZE = 2048;
    static constexpr std::int32_t MAX_PAYLOAD = BUFFER_SIZE - FRAME_HEADER_SIZE;
    static constexpr std::chrono::milliseconds DISPLAY_PAUSE{100};

    // bufferSize bounds the frames taken: payloads of up to bufferSize - 20 bytes. The console's is
    // BUFFER_SIZE; a reader of what the console sends needs FRAME_BUFFER_SIZE.
    explicit FrameReassembler(TextSink sink = {}, std::size_t bufferSize = BUFFER_SIZE);

    std::int32_t maxPayload() const { return static_cast<std::int32_t>(m_recvBuf.size() - FRAME_HEADER_SIZE); }

    // Appends n received bytes and processes every complete frame. Returns -1 when held bytes were
    // discarded, otherwise 0.
    int FeedBytes(const std::uint8_t* bytes, int n);

    std::int32_t index() const { return m_index; }
    // The bytes held for a frame not yet complete.
    std::span<const std::uint8_t> held() const { return {m_recvBuf.data(), static_cast<std::size_t>(m_index)}; }
    SyncMode syncMode() const { return m_syncMode; }
    void setSyncMode(SyncMode mode) { m_syncMode = mode; }
    void reset() { m_index = 0; }
    // Whether a frame with an empty payload is taken (as the console sends for an empty command) rather
    // than dropped as a bad length; the console's own reader takes none.
    void setAcceptEmptyFrames(bool accept) { m_minPayload = accept ? 0 : 1; }

    void setTextSink(TextSink sink) { m_sink = std::move(sink); }
    // Whether payloads are decoded for the sink (the default). A reader that keeps only the frames' bytes
    // turns it off: the checksum is still checked, and the sink hears an empty text.
    void setDecodesText(bool decodes) { m_decodesText = decodes; }
    void setObserver(FrameObserver* observer) { m_observer = observer; }
    // The pause after each frame shown, 0 (the default) for none. The console pauses DISPLAY_PAUSE.
    std::chrono::milliseconds displayPause() const { return m_displayPause; }
    void setDisplayPause(std::chrono::milliseconds pause) { m_displayPause = pause; }
    void setSleeper(Sleeper sleeper) { m_sleep = std::move(sleeper); }
    // Where the "m_index" line goes after each frame; nullptr (the default) for nowhere. The line is
    // written through the stream's buffer and not flushed: its owner decides when.
    std::FILE* diagnosticStream() const { return m_diagnostics; }
    void setDiagnosticStream(std::FILE* stream) { m_diagnostics = stream; }

private:
    // Takes the frames off the m_index bytes held at base (the buffer, or the caller's bytes when
    // nothing was held); what is left is kept in the buffer.
    int takeFrames(const std::uint8_t* base);
    bool pauseAfterFrame();
    void writeIndexLine();
    // Lets go of held bytes that cannot start a frame and reports them; returns how many.
    std::size_t dropUnframed(const std::uint8_t* base, std::size_t start, DiscardReason reason);
    void keepFrom(const std::uint8_t* base, std::size_t start);
    // Where the first frame magic (or the start of one cut off at the end) lies in bytes from offset
    // from on; bytes.size() when there is none.
    static std::size_t nextMagicWithin(std::span<const std::uint8_t> bytes, std::size_t from);
    struct PayloadScan {
        std::uint32_t checksum = 0;
        std::size_t textBytes = 0; // up to the first zero byte
        bool ascii = true;         // then m_text holds the text already
    };
    PayloadScan scanPayload(std::span<const std::uint8_t> payload);
    void deliverText(std::span<const std::uint8_t> payload, const PayloadScan& scan);

    // Sized once, at construction: nothing is allocated while reassembling.
    std::vector<std::uint8_t> m_recvBuf;
    std::int32_t m_index = 0;
    std::vector<char16_t> m_text;

    TextSink m_sink;
    FrameObserver* m_observer = nullptr;
    std::chrono::milliseconds m_displayPause{0};
    Sleeper m_sleep;
    SyncMode m_syncMode = SyncMode::ByPosition;
    std::int32_t m_minPayload = 1;
    bool m_decodesText = true;
    bool m_stopped = false; // the sleeper asked to stop during the current chunk
    std::FILE* m_diagnostics = nullptr;
};

// The owner of a reassembler, passed as the user pointer of the link's data callback.
class ReassemblerOwner {
public:
    virtual FrameReassembler& reassembler() = 0;

protected:
    ~ReassemblerOwner() = default;
};

// The link's data callback: user is a ReassemblerOwner*. Always returns 0.
int OnLinkData(void* user, const std::uint8_t* bytes, int n);
