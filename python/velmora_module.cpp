// The C++ half of the velmora Python package: a device connection on the link, with its received
// frames queued for Python and everything recorded in a session record. It mirrors the core and no more;
// the Python half (velmora/__init__.py) builds the friendly API and its exceptions on it.
//
// Every wait releases the GIL and wakes at least every 50 ms to let Python see Ctrl+C.

#include "device_link.h"
#include "frame_reassembler.h"
#include "session_format.h"
#include "session_receiver.h"
#include "session_record.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

constexpr auto SIGNAL_CHECK_INTERVAL = std::chrono::milliseconds(50);

struct ReceivedFrame {
    py::bytes payload() const { return {reinterpret_cast<const char*>(m_payload.data()), m_payload.size()}; }
    std::vector<std::uint8_t> m_payload;
    std::u16string text;
    std::uint32_t checksum = 0;
    double time = 0;
};

py::tuple toPython(const ReceivedFrame& frame)
{
    return py::make_tuple(py::cast(frame.text), frame.payload(), frame.m_payload.size(), frame.checksum, frame.time);
}

// One connection to a device. Frames the reassembler accepts are queued; the record keeps everything.
class Connection : private FrameObserver {
public:
    Connection(const std::string& address, std::uint16_t port, double connectTimeout, bool resync)
        : m_recorder(m_record)
    {
        m_reassembler.setObserver(this);
        m_reassembler.setSyncMode(resync ? SyncMode::Resynchronise : SyncMode::ByPosition);
        m_reassembler.setTextSink([this](std::u16string_view text) { queueText(text); });
        m_link.diagnostics = nullptr;
        m_link.port = port;
        m_link.onEvent = &Connection::onEvent;
        m_link.connectTimeoutMilliseconds = std::max(1, static_cast<int>(connectTimeout * 1000));

        std::string error;
        const auto dotted = ResolveIpv4Address(address, &error);
        if (!dotted)
            throw py::value_error(error);
        m_target = DescribeTarget(address, *dotted, port);
        m_record.connectAttempt(m_target);
        bool connected = false;
        {
            py::gil_scoped_release release;
            connected = LinkConnect(dotted->c_str(), &m_link, &Connection::onData, this);
        }
        m_record.connectResult(m_target, connected);
        if (!connected)
            throw std::runtime_error("cannot connect to " + m_target);
    }

    ~Connection() { close(); }

    // Bytes written, or -1 when the send failed, or -2 when the connection is gone.
    int send(const std::string& payload)
    {
        if (closed())
            return -2;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
        std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + payload.size());
        BuildFrame({bytes, payload.size()}, frame);
        m_record.frameSent(frame);
        int result = 0;
        {
            py::gil_scoped_release release;
            result = SendFrame(bytes, static_cast<int>(payload.size()), &m_link);
        }
        if (result < 0) {
            m_record.sendFailed(frame);
            return closed() ? -2 : -1;
        }
        return result;
    }

    int sendRaw(const std::string& data)
    {
        if (closed())
            return -2;
        m_record.note("raw bytes sent: " + std::to_string(data.size()));
        int result = 0;
        {
            py::gil_scoped_release release;
            result =
                SendRaw(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(data.size()), &m_link);
        }
        if (result < 0)
            return closed() ? -2 : -1;
        return result;
    }

    // The next received frame, waiting up to timeout seconds: a frame tuple, or None on time-out, or the
    // string "closed" when the connection is gone and nothing is queued.
    py::object next(double timeout)
    {
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
        for (;;) {
            std::optional<ReceivedFrame> frame;
            bool gone = false;
            {
                py::gil_scoped_release release;
                std::unique_lock lock(m_mutex);
                const auto slice = std::min(deadline, std::chrono::steady_clock::now() + SIGNAL_CHECK_INTERVAL);
                m_changed.wait_until(lock, slice, [this] { return !m_frames.empty() || m_closed; });
                if (!m_frames.empty()) {
                    frame = std::move(m_frames.front());
                    m_frames.pop_front();
                }
                gone = m_closed;
            }
            if (frame)
                return toPython(*frame);
            if (gone)
                return py::str("closed");
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (std::chrono::steady_clock::now() >= deadline)
                return py::none();
        }
    }

    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closedByUser)
                return;
            m_closedByUser = true;
        }
        const bool wasLive = m_link.sock != INVALID_SOCKET;
        {
            py::gil_scoped_release release;
            LinkStop(&m_link);
        }
        m_record.finish();
        if (wasLive)
            m_record.connectionStopped();
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    bool closed()
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    bool closedByUser()
    {
        std::lock_guard lock(m_mutex);
        return m_closedByUser;
    }

    std::string transcript()
    {
        std::string text;
        for (const SessionEvent& event : m_record.events())
            text += FormatTranscriptLine(event, false) + "\n";
        return text;
    }

    py::list events()
    {
        py::list list;
        for (const SessionEvent& event : m_record.events()) {
            py::dict item;
            item["time"] = static_cast<double>(event.time.wallMicroseconds) / 1e6;
            item["direction"] = std::string(1, DirectionMark(event.kind));
            item["line"] = FormatTranscriptLine(event, false);
            item["summary"] = EventSummary(event);
            item["json"] = FormatJsonLine(event, false);
            list.append(item);
        }
        return list;
    }

    std::string target() const { return m_target; }

private:
    static int onData(void* user, const std::uint8_t* bytes, int count)
    {
        auto* self = static_cast<Connection*>(user);
        self->m_recorder.chunkArrived();
        self->m_reassembler.FeedBytes(bytes, count);
        return 0;
    }

    static void onEvent(void* user, LinkEvent event)
    {
        auto* self = static_cast<Connection*>(user);
        if (event == LinkEvent::UrgentData) {
            self->m_record.urgentData();
            return;
        }
        self->m_record.finish();
        self->m_record.deviceClosed();
        std::lock_guard lock(self->m_mutex);
        self->m_closed = true;
        self->m_changed.notify_all();
    }

    void frameAccepted(const FrameHeader& header, std::span<const std::uint8_t> frame) override
    {
        m_recorder.frameAccepted(header, frame);
        m_pending.m_payload.assign(frame.begin() + FRAME_HEADER_SIZE, frame.end());
        m_pending.checksum = header.checksum;
        m_pending.time = static_cast<double>(EventTime::now().wallMicroseconds) / 1e6;
    }
    void frameRejected(const FrameHeader& header, std::span<const std::uint8_t> frame, std::uint32_t computed) override
    {
        m_recorder.frameRejected(header, frame, computed);
    }
    void bytesDiscarded(std::size_t count, DiscardReason reason) override { m_recorder.bytesDiscarded(count, reason); }

    // NOTE: the reassembler reports a good frame to the observer, then hands its text to the sink.
    void queueText(std::u16string_view text)
    {
        m_pending.text.assign(text);
        std::lock_guard lock(m_mutex);
        m_frames.push_back(std::move(m_pending));
        m_pending = {};
        m_changed.notify_all();
    }

    SessionRecord m_record;
    RecordingObserver m_recorder;
    FrameReassembler m_reassembler;
    ReceivedFrame m_pending;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ReceivedFrame> m_frames;
    bool m_closed = false;
    bool m_closedByUser = false;
    std::string m_target;
    DeviceLink m_link; // last: its receive thread uses the members above and is stopped first
};

py::bytes buildFrame(const std::string& payload)
{
    if (payload.size() > MAX_SEND_PAYLOAD)
        throw py::value_error("payload of " + std::to_string(payload.size()) + " bytes; a frame carries at most " +
                              std::to_string(MAX_SEND_PAYLOAD));
    std::string frame(FRAME_HEADER_SIZE + payload.size(), '\0');
    BuildFrame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()},
               {reinterpret_cast<std::uint8_t*>(frame.data()), frame.size()});
    return py::bytes(frame);
}

// Frames in data, found as velmora-cli finds them (resynchronising after garbage), and the bytes of an
// incomplete frame left at the end.
py::tuple parseFrames(const std::string& data)
{
    struct Collector : FrameObserver {
        void frameAccepted(const FrameHeader& header, std::span<const std::uint8_t> frame) override
        {
            pending.m_payload.assign(frame.begin() + FRAME_HEADER_SIZE, frame.end());
            pending.checksum = header.checksum;
            pending.time = static_cast<double>(EventTime::now().wallMicroseconds) / 1e6;
        }
        ReceivedFrame pending;
        std::vector<ReceivedFrame> frames;
    } collector;
    FrameReassembler reassembler([&collector](std::u16string_view text) {
        collector.pending.text.assign(text);
        collector.frames.push_back(std::move(collector.pending));
        collector.pending = {};
    });
    reassembler.setObserver(&collector);
    reassembler.setSyncMode(SyncMode::Resynchronise);
    // Fed in pieces the link could deliver, so any length works.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t offset = 0; offset < data.size(); offset += LINK_RECEIVE_BUFFER_SIZE) {
        const std::size_t part = std::min(LINK_RECEIVE_BUFFER_SIZE, data.size() - offset);
        reassembler.FeedBytes(bytes + offset, static_cast<int>(part));
    }
    py::list frames;
    for (const ReceivedFrame& frame : collector.frames)
        frames.append(toPython(frame));
    const auto held = reassembler.held();
    return py::make_tuple(frames, py::bytes(reinterpret_cast<const char*>(held.data()), held.size()));
}

// The same loop as the Python benchmark, on the link directly: send "MCU+", wait for the echo.
double linkRoundTrips(const std::string& address, int count)
{
    py::gil_scoped_release release;
    struct Waiter {
        static int onData(void* user, const std::uint8_t*, int count)
        {
            auto* self = static_cast<Waiter*>(user);
            std::lock_guard lock(self->mutex);
            self->bytes += static_cast<std::size_t>(count);
            self->changed.notify_all();
            return 0;
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t bytes = 0;
    } waiter;
    DeviceLink link;
    link.diagnostics = nullptr;
    if (!LinkConnect(address.c_str(), &link, &Waiter::onData, &waiter))
        throw std::runtime_error("cannot connect to " + address);
    const std::uint8_t command[] = {'M', 'C', 'U', '+'};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        SendFrame(command, sizeof command, &link);
        std::unique_lock lock(waiter.mutex);
        waiter.changed.wait(lock, [&] { return waiter.bytes >= static_cast<std::size_t>(i + 1) * 24; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    LinkStop(&link);
    return seconds;
}

} // namespace

PYBIND11_MODULE(_velmora, module)
{
    module.doc() = "The C++ half of velmora; use the velmora package.";
    module.attr("MAX_PAYLOAD") = MAX_SEND_PAYLOAD;
    module.attr("FRAME_HEADER_SIZE") = FRAME_HEADER_SIZE;
    py::class_<Connection>(module, "Connection")
        .def(py::init<const std::string&, std::uint16_t, double, bool>())
        .def("send", [](Connection& self, py::bytes payload) { return self.send(payload); })
        .def("send_raw", [](Connection& self, py::bytes data) { return self.sendRaw(data); })
        .def("next", &Connection::next)
        .def("close", &Connection::close)
        .def("closed", &Connection::closed)
        .def("closed_by_user", &Connection::closedByUser)
        .def("transcript", &Connection::transcript)
        .def("events", &Connection::events)
        .def("target", &Connection::target);
    module.def("build_frame", [](py::bytes payload) { return buildFrame(payload); });
    module.def("parse_frames", [](py::bytes data) { return parseFrames(data); });
    module.def("link_round_trips", &linkRoundTrips);
}
