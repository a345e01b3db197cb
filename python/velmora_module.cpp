// The C++ half of the velmora Python package: one conversation with a device, with its received frames
// queued for Python. It mirrors the core and no more; the Python half (velmora/__init__.py) builds the
// friendly API and its exceptions on it.
//
// Every wait releases the GIL and wakes at least every 50 ms to let Python see Ctrl+C; a connect or a
// send that must wait runs on a helper thread, so Ctrl+C cancels it through the link.

#include "conversation.h"
#include "device_lock.h"
#include "golden_replay.h"
#include "pattern.h"
#include "reconnector.h"
#include "redis_scripts.h"
#include "series.h"
#include "session_capture.h"
#include "session_format.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace py = pybind11;

namespace {

constexpr auto SIGNAL_CHECK_INTERVAL = std::chrono::milliseconds(50);
// How long next() looks for a frame before it sleeps.
constexpr auto REPLY_SPIN = std::chrono::microseconds(50);
// How long after each send the receive thread looks for the reply before it sleeps: a script waits for
// one after nearly every send, and a fast device's reply then needs no thread woken on either side.
constexpr auto RECEIVE_REPLY_SPIN = std::chrono::microseconds(100);
// Frames received and not yet read. When the queue is full the receive thread waits for room, so it
// stops reading and TCP makes the device wait: nothing is dropped.
// NOTE: the queue is a ring of slots whose storage is reused, never memory allocated on the receive
// thread and freed on Python's: glibc keeps such memory in the receive thread's arena, and a long run
// grew by hundreds of megabytes that way.
constexpr std::size_t QUEUE_LIMIT = 1024;
// The record of one Python connection keeps the newest events only; frames still count in full.
constexpr std::size_t RECORD_CAPACITY = 10000;
// And at most this many bytes, whatever a device sends: a test process holds many Devices.
constexpr std::size_t RECORD_BYTE_BUDGET = std::size_t{16} << 20;

using Clock = std::chrono::steady_clock;

// When a wait of seconds (any non-negative value, infinity included) ends.
Clock::time_point deadlineAfter(double seconds)
{
    // A week is forever for a test; beyond it the conversion to the clock's ticks could overflow.
    constexpr double FOREVER = 7 * 24 * 3600.0;
    if (!(seconds < FOREVER))
        return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A helper thread that runs one job at a time for the thread that holds the GIL, which meanwhile waits
// without the GIL in slices and checks for signals between them; a signal calls cancel, waits for the
// job to end and raises the signal's exception. One thread serves every call of a connection: starting
// a thread per send would cost more than the send.
class Helper {
public:
    ~Helper()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

    template <typename Work>
    auto run(Work work, const std::function<void()>& cancel) -> decltype(work())
    {
        std::optional<decltype(work())> result;
        {
            std::lock_guard lock(m_mutex);
            if (!m_thread.joinable())
                m_thread = std::thread([this] { loop(); });
            m_job = [&result, &work] { result = work(); };
            m_done = false;
            m_changed.notify_all();
        }
        for (;;) {
            bool done = false;
            {
                py::gil_scoped_release release;
                std::unique_lock lock(m_mutex);
                done = m_changed.wait_for(lock, SIGNAL_CHECK_INTERVAL, [this] { return m_done; });
            }
            if (done)
                return std::move(*result);
            if (PyErr_CheckSignals() != 0) {
                cancel();
                {
                    py::gil_scoped_release release;
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [this] { return m_done; });
                }
                // NOTE: with the GIL again: the exception takes the pending Python error.
                throw py::error_already_set();
            }
        }
    }

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stop || m_job; });
            if (m_stop)
                return;
            const std::function<void()> job = std::exchange(m_job, nullptr);
            lock.unlock();
            job();
            lock.lock();
            m_done = true;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_done = false;
    bool m_stop = false;
    std::thread m_thread;
};

struct ReceivedFrame {
    std::vector<std::uint8_t> payload;
    std::u16string text;
    std::uint32_t checksum = 0;
    double time = 0;
};

py::tuple toPython(const ReceivedFrame& frame)
{
    return py::make_tuple(py::cast(frame.text),
                          py::bytes(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()),
                          frame.payload.size(), frame.checksum, frame.time);
}

// Why a link call failed, for the Python exceptions: (kind, errno, milliseconds, description).
py::tuple failureTuple(const LinkFailure& failure)
{
    return py::make_tuple(LinkErrorName(failure.error), failure.systemError, failure.milliseconds, failure.describe());
}

// One connection to a device. Frames the conversation hears are queued; the record keeps everything.
class Connection : private ConversationListener {
public:
    Connection(std::uint16_t port, bool resync, double keepAliveSeconds = 4.0, bool reconnect = false,
               double firstWaitSeconds = 0.1, double longestWaitSeconds = 2.0)
        : m_record(RECORD_CAPACITY, RECORD_BYTE_BUDGET), m_conversation(m_record),
          m_reconnector(m_conversation, policyOf(firstWaitSeconds, longestWaitSeconds), this)
    {
        // The reconnector stands between the conversation and this connection; while disabled it
        // passes the end of a connection straight on.
        m_reconnector.setEnabled(reconnect);
        m_conversation.link().setKeepAliveLimit(
            std::chrono::milliseconds(static_cast<std::int64_t>(keepAliveSeconds * 1000)));
        m_conversation.reassembler().setSyncMode(resync ? SyncMode::Resynchronise : SyncMode::ByPosition);
        m_conversation.link().port = port;
        m_conversation.link().replySpin = RECEIVE_REPLY_SPIN;
    }

    ~Connection() override { close(); }

    static ReconnectPolicy policyOf(double firstSeconds, double longestSeconds)
    {
        ReconnectPolicy policy;
        policy.firstWait = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(firstSeconds * 1000)));
        policy.longestWait = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(longestSeconds * 1000)));
        return policy;
    }

    // None when connected, otherwise the failure tuple. A ValueError for an address that is no address.
    // address may carry its own port ("host:port", "[v6]:port"), which wins over the Device's.
    py::object connect(const std::string& address, double timeoutSeconds)
    {
        const auto target = SplitHostAndPort(address, m_conversation.link().port);
        if (!target)
            throw py::value_error("not a host or host:port (a port from 1 to 65535): '" + address + "'");
        const double milliseconds = std::ceil(timeoutSeconds * 1000);
        m_conversation.link().connectTimeoutMilliseconds =
            milliseconds >= INT32_MAX ? INT32_MAX : std::max(3, static_cast<int>(milliseconds));
        // Every try of a gap looks the name up again: a device may come back at another address.
        m_reconnector.setTarget(target->host, {}, target->port);
        // A name is looked up within the connect limit, on the helper thread so Ctrl+C can cancel it.
        std::string reason;
        const LinkFailure failure =
            m_helper.run([&] { return m_conversation.connectTo(target->host, target->port, &reason); },
                         [this] { m_conversation.cancelConnect(); });
        // Named as the record names the address connected to ("127.0.0.1:8899 (localhost)", "[::1]:8899"),
        // or as given when none answered.
        m_target = failure ? JoinHostAndPort(target->host, target->port) : m_conversation.described();
        m_host = target->host;
        m_port = target->port;
        if (failure.error == LinkError::BadAddress)
            throw py::value_error("not an address: '" + target->host + "'");
        if (!failure)
            return py::none();
        return py::make_tuple(LinkErrorName(failure.error), failure.systemError, failure.milliseconds, reason);
    }

    // The bytes written, or (-1, failure tuple, whether the connection is gone). The payload is read in
    // place: a send that finds room costs no copy and no tuple.
    py::object send(const py::bytes& payload, bool raw)
    {
        if (closed())
            return py::make_tuple(-1, failureTuple(LinkFailure::of(LinkError::NotConnected)), true);
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(payload.ptr(), &data, &size) != 0)
            throw py::error_already_set();
        const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(data),
                                                  static_cast<std::size_t>(size)};
        const auto sendNow = [&] { return raw ? m_conversation.sendRaw(bytes) : m_conversation.send(bytes); };
        // A frame that fits the room the socket has goes out here, without the helper's two thread
        // switches; only a send that may have to wait for room goes through the helper, so Ctrl+C can
        // end it. The system calls a socket writable only with far more room than one frame.
        const int sock = m_conversation.link().sock;
        if (bytes.size() <= FRAME_BUFFER_SIZE && sock >= 0 &&
            SocketWait(sock, WaitWrite, std::chrono::milliseconds(0)).writable) {
            LinkSendResult direct;
            {
                py::gil_scoped_release release;
                direct = sendNow();
            }
            if (direct.sent())
                return py::int_(direct.result);
            return py::make_tuple(-1, failureTuple(direct.failure), closed());
        }
        const LinkSendResult result = m_helper.run(sendNow, [this] { m_conversation.cancelSend(); });
        if (result.sent())
            return py::int_(result.result);
        return py::make_tuple(-1, failureTuple(result.failure), closed());
    }

    // A fast device's reply is taken without going to sleep first: waking a thread from a wait costs
    // more than such a reply takes to come, and a script waits for one after nearly every send. The spin
    // is short beside any reply a person waits for, and gives the processor up on every turn.
    void spinForFrame(Clock::time_point deadline) const
    {
        const auto until = std::min(deadline, Clock::now() + REPLY_SPIN);
        while (m_queued.load(std::memory_order_acquire) == 0 && !m_closed.load(std::memory_order_acquire) &&
               Clock::now() < until)
            std::this_thread::yield();
    }

    // The next received frame, waiting up to timeout seconds: a frame tuple, or None on time-out, or the
    // string "closed" when the connection is gone and nothing is queued.
    py::object next(double timeout)
    {
        const auto deadline = deadlineAfter(timeout);
        // The frame taken is this call's own: several threads may read one Device, and a frame copied
        // into shared storage could be overwritten by another before it became a Python object.
        ReceivedFrame frame;
        bool spun = false;
        for (;;) {
            bool taken = false;
            bool gone = false;
            {
                py::gil_scoped_release release;
                if (!spun) {
                    spinForFrame(deadline);
                    spun = true;
                }
                std::unique_lock lock(m_mutex);
                const auto now = Clock::now();
                const auto slice = deadline - now > SIGNAL_CHECK_INTERVAL ? now + SIGNAL_CHECK_INTERVAL : deadline;
                m_changed.wait_until(lock, slice, [this] { return m_queued > 0 || m_closed; });
                if (m_queued > 0) {
                    const ReceivedFrame& oldest = m_slots[m_first];
                    frame.payload.assign(oldest.payload.begin(), oldest.payload.end());
                    frame.text.assign(oldest.text);
                    frame.checksum = oldest.checksum;
                    frame.time = oldest.time;
                    m_first = (m_first + 1) % QUEUE_LIMIT;
                    --m_queued;
                    taken = true;
                    m_changed.notify_all(); // room for a receive thread that waits
                }
                gone = m_closed;
            }
            if (taken)
                return toPython(frame);
            if (gone)
                return py::str("closed");
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (Clock::now() >= deadline)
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
            m_changed.notify_all(); // a receive thread waiting for room gives up
        }
        {
            py::gil_scoped_release release;
            m_reconnector.stop();
            m_conversation.close();
        }
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    bool closed()
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::string ending()
    {
        std::lock_guard lock(m_mutex);
        return m_ending;
    }
    bool closedByUser()
    {
        std::lock_guard lock(m_mutex);
        return m_closedByUser;
    }
    std::size_t queued()
    {
        std::lock_guard lock(m_mutex);
        return m_queued;
    }

    std::string transcript() { return FormatTranscript(m_record); }

    // Staying connected (reconnector.h): on or off, how the connection stands, and its gaps.
    void setReconnect(bool on) { m_reconnector.setEnabled(on); }
    std::string state() const
    {
        switch (m_reconnector.state()) {
        case Reconnector::State::Connected: return m_closed ? "closed" : "connected";
        case Reconnector::State::Reconnecting: return "reconnecting";
        case Reconnector::State::GaveUp: return "gave-up";
        case Reconnector::State::Stopped: return "closed";
        }
        return "closed";
    }
    std::uint64_t reconnects() const { return m_reconnector.reconnects(); }
    py::tuple lastGap() const
    {
        const Reconnector::Gap gap = m_reconnector.lastGap();
        return py::make_tuple(std::chrono::duration<double>(gap.away).count(), gap.tries);
    }
    // Waits up to timeout seconds for a connection; Ctrl+C ends the wait.
    bool waitConnected(double timeout)
    {
        const auto deadline = deadlineAfter(timeout);
        for (;;) {
            bool connected = false;
            {
                py::gil_scoped_release release;
                const auto now = Clock::now();
                connected = m_reconnector.waitConnected(
                    deadline - now > SIGNAL_CHECK_INTERVAL ? now + SIGNAL_CHECK_INTERVAL : deadline);
            }
            if (connected)
                return true;
            const Reconnector::State state = m_reconnector.state();
            if (state == Reconnector::State::GaveUp || state == Reconnector::State::Stopped)
                return false;
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (Clock::now() >= deadline)
                return false;
        }
    }

    void savePcap(const std::string& path)
    {
        std::string error;
        if (!WriteCapture(path, m_record.events(), &error)) {
            PyErr_SetString(PyExc_OSError, error.c_str());
            throw py::error_already_set();
        }
    }

    py::list events()
    {
        py::list list;
        for (const SessionEvent& event : m_record.events()) {
            py::dict item;
            item["time"] = static_cast<double>(event.time.wallMicroseconds) / 1e6;
            item["sequence"] = event.sequence;
            item["direction"] = std::string(1, DirectionMark(event.kind));
            item["line"] = FormatTranscriptLine(event, false);
            item["summary"] = EventSummary(event);
            item["json"] = FormatJsonLine(event, false);
            list.append(item);
        }
        return list;
    }

    std::string target() const { return m_target; }

    // Starts gathering the points of patterns' series; its number. A ValueError names a bad pattern.
    std::size_t addSeries(const std::vector<std::string>& patterns, std::size_t limit)
    {
        std::vector<SeriesPattern> series;
        for (const std::string& text : patterns) {
            std::string error;
            auto pattern = ParseSeriesPattern(text, &error);
            if (!pattern)
                throw py::value_error(error);
            series.push_back(std::move(*pattern));
        }
        m_series.push_back(std::make_unique<SeriesCollector>(m_record, std::move(series), limit));
        return m_series.size() - 1;
    }

    // (names, points as (series, epoch_us, value, connection, frame), points let go).
    py::tuple seriesPoints(std::size_t id) const
    {
        const SeriesCollector& collector = *m_series.at(id);
        py::list points;
        for (const SeriesPoint& point : collector.points())
            points.append(
                py::make_tuple(point.series, point.wallMicroseconds, point.value, point.connection, point.sequence));
        return py::make_tuple(collector.names(), points, collector.dropped());
    }

    // The points as velmora-cli --series-csv writes them; OSError when the file cannot be written whole.
    void seriesCsv(std::size_t id, const std::string& path) const
    {
        std::string text = SeriesCsvHeader();
        for (const SeriesPoint& point : m_series.at(id)->points())
            text += SeriesCsvRow(point);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
        if (!file || std::fclose(file) != 0 || !written) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw py::error_already_set();
        }
    }

    // Plays a golden conversation over this connection: (matched, differed, differences, result, message).
    py::tuple replay(const GoldenConversation& golden, bool recordedPace, py::object tolerance, double timeoutSeconds)
    {
        ReplayOptions options;
        options.recordedPace = recordedPace;
        if (tolerance.is_none()) {
            options.tolerance.off = true;
        } else {
            const auto [milliseconds, percent] = tolerance.cast<std::pair<double, double>>();
            options.tolerance.milliseconds = milliseconds;
            options.tolerance.percent = percent;
        }
        if (timeoutSeconds > 0 && std::isfinite(timeoutSeconds))
            options.deadline =
                std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(timeoutSeconds));
        GoldenReplay replay(golden, m_record);
        GoldenReplay::Hooks hooks;
        hooks.send = [this](std::span<const std::uint8_t> payload, std::string* why) {
            const LinkSendResult result = m_conversation.send(payload);
            if (!result.sent())
                *why = "a send failed: " + result.failure.describe();
            return result.sent();
        };
        hooks.reconnect = [this](std::string* why) {
            m_conversation.close(Conversation::StopNote::Omitted);
            std::string reason;
            if (!m_conversation.connectTo(m_host, m_port, &reason))
                return true;
            *why = "cannot connect to " + m_target + " again: " + reason;
            return false;
        };
        const ReplayOutcome outcome = m_helper.run(
            [&] {
                ReplayOutcome played = replay.run(options, hooks);
                replay.finish(&played, hooks, std::chrono::milliseconds(200));
                return played;
            },
            [&] {
                replay.stop();
                m_conversation.cancelSend();
            });
        const char* result = outcome.result == ReplayOutcome::Result::Done            ? "done"
                             : outcome.result == ReplayOutcome::Result::SendFailed    ? "send-failed"
                             : outcome.result == ReplayOutcome::Result::ConnectFailed ? "connect-failed"
                                                                                      : "stopped";
        return py::make_tuple(outcome.matched, outcome.differed, outcome.differences, result, outcome.message);
    }
    // The port connected to: the Device's, or the one the address named.
    std::uint16_t port() { return m_conversation.link().port; }

private:
    void frameReceived(std::span<const std::uint8_t> frame, std::u16string_view text) override
    {
        const double arrival = static_cast<double>(EventTime::now().wallMicroseconds) / 1e6;
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_queued < QUEUE_LIMIT || m_closedByUser; });
        if (m_closedByUser)
            return;
        ReceivedFrame& slot = m_slots[(m_first + m_queued) % QUEUE_LIMIT];
        slot.payload.assign(frame.begin() + FRAME_HEADER_SIZE, frame.end());
        slot.checksum = ReadLittleEndian32(frame.data() + FrameHeader::CHECKSUM_OFFSET);
        slot.text.assign(text);
        slot.time = arrival;
        ++m_queued;
        m_changed.notify_all();
    }

    void connectionEnded(const LinkFailure& failure) override
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ending = failure.error == LinkError::Reset ? "reset" : failure.error == LinkError::Closed ? "closed" : "";
        if (m_ending.empty() && failure)
            m_ending = failure.describe();
        m_changed.notify_all();
    }

    SessionRecord m_record;
    std::vector<std::unique_ptr<SeriesCollector>> m_series; // device.series(): each goes before the record
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ReceivedFrame> m_slots = std::vector<ReceivedFrame>(QUEUE_LIMIT);
    std::size_t m_first = 0;              // the oldest queued frame's slot
    std::atomic<std::size_t> m_queued{0}; // frames queued; changed under m_mutex, read without it to spin
    std::atomic<bool> m_closed{false};
    bool m_closedByUser = false;
    std::string m_ending; // how the device ended the connection: "reset", "closed" or the failure's words
    std::string m_target;
    std::string m_host; // as connect was given it, to connect again
    std::uint16_t m_port = 0;
    Conversation m_conversation; // its receive thread uses the members above and is stopped first
    Reconnector m_reconnector;   // connects the conversation again; stopped before it closes
    Helper m_helper;             // last: its jobs use the conversation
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

// Frames in data, found as velmora-cli finds them (resynchronising after garbage), up to the largest a
// frame can carry, so everything velmora sends parses; the bytes of an incomplete frame left at the end;
// and what was skipped: (frames, rest, skipped), skipped a list of (kind, length, description).
py::tuple parseFrames(const std::string& data)
{
    struct Collector : FrameObserver {
        void frameAccepted(const FrameHeader& header, std::span<const std::uint8_t> frame) override
        {
            pending.payload.assign(frame.begin() + FRAME_HEADER_SIZE, frame.end());
            pending.checksum = header.checksum;
        }
        void frameRejected(const FrameHeader&, std::span<const std::uint8_t> frame, std::uint32_t computed) override
        {
            skipped.emplace_back(
                "dropped", frame.size(),
                describeBadChecksum(ReadLittleEndian32(frame.data() + FrameHeader::CHECKSUM_OFFSET), computed));
        }
        void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason) override
        {
            skipped.emplace_back("discarded", bytes.size(), describe(reason));
        }
        ReceivedFrame pending;
        std::vector<ReceivedFrame> frames;
        std::vector<std::tuple<std::string, std::size_t, std::string>> skipped;
    } collector;
    FrameReassembler reassembler(
        [&collector](std::u16string_view text) {
            collector.pending.text.assign(text);
            collector.frames.push_back(std::move(collector.pending));
            collector.pending = {};
        },
        FRAME_BUFFER_SIZE);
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
    return py::make_tuple(frames, py::bytes(reinterpret_cast<const char*>(held.data()), held.size()),
                          collector.skipped);
}

// The same loop as the Python benchmark, on the link directly: send "MCU+", wait for the echo. It is the
// benchmark's baseline, so on purpose it uses neither the conversation nor the record it measures.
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
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        SendFrame(command, sizeof command, &link);
        std::unique_lock lock(waiter.mutex);
        waiter.changed.wait(lock, [&] { return waiter.bytes >= static_cast<std::size_t>(i + 1) * 24; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    LinkStop(&link);
    return seconds;
}

// A device held through the locks library; let go by release() or when Python drops it.
class HeldLock {
public:
    explicit HeldLock(HeldLockFile* file) : m_file(file) {}
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void release() { ReleaseLockFile(std::exchange(m_file, nullptr)); }

private:
    HeldLockFile* m_file;
};

// A lock folder, opened and checked once; the Python half turns the errors it returns into LockError.
class PyLockFolder {
public:
    explicit PyLockFolder(LockFolderPtr folder) : m_folder(std::move(folder)) {}

    // (the held lock, "") / (None, "") when someone else holds it / (None, why) when it cannot be used.
    py::tuple tryLock(const std::string& name, const std::string& record)
    {
        std::string error;
        HeldLockFile* file = TryLockFile(*m_folder, name, &error);
        if (file == nullptr)
            return py::make_tuple(py::none(), error);
        if (!WriteLockRecord(*file, record)) {
            ReleaseLockFile(file);
            return py::make_tuple(py::none(),
                                  "cannot write the holder record into " + LockFolderPath(*m_folder) + "/" + name);
        }
        return py::make_tuple(std::make_unique<HeldLock>(file), "");
    }
    // Waits in turn for lock file name (see WaitForLockFile), with the GIL released; on_wait(holder) is
    // told who holds it when the wait begins and every 10 s. Ctrl+C ends the wait with KeyboardInterrupt.
    py::tuple wait(const std::string& name, const std::string& record, double timeoutSeconds, const py::object& onWait)
    {
        const auto timeout = timeoutSeconds >= 1e9 ? std::chrono::milliseconds::max() / 2
                                                   : std::chrono::ceil<std::chrono::milliseconds>(
                                                         std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
        std::string error;
        bool raised = false;
        HeldLockFile* file = nullptr;
        {
            py::gil_scoped_release released;
            file = WaitForLockFile(
                *m_folder, name, record, timeout, &error,
                [&](const std::string& holder) {
                    py::gil_scoped_acquire gil;
                    if (onWait.is_none() || raised)
                        return;
                    try {
                        onWait(holder);
                    } catch (py::error_already_set& failure) {
                        failure.restore();
                        raised = true;
                    }
                },
                std::chrono::seconds(10),
                [&] {
                    py::gil_scoped_acquire gil;
                    raised = raised || PyErr_CheckSignals() != 0;
                    return raised;
                });
        }
        if (raised) {
            ReleaseLockFile(file);
            throw py::error_already_set();
        }
        if (file == nullptr)
            return py::make_tuple(py::none(), error);
        return py::make_tuple(std::make_unique<HeldLock>(file), "");
    }
    py::object holder(const std::string& name)
    {
        const auto record = ReadLockHolder(*m_folder, name);
        return record ? py::object(py::bytes(*record)) : py::object(py::none());
    }
    std::vector<std::string> lockFiles() { return ListLockFiles(*m_folder); }

private:
    LockFolderPtr m_folder;
};

} // namespace

PYBIND11_MODULE(_velmora, module)
{
    module.doc() = "The C++ half of velmora; use the velmora package.";
    module.attr("MAX_PAYLOAD") = MAX_SEND_PAYLOAD;
    module.attr("FRAME_HEADER_SIZE") = FRAME_HEADER_SIZE;
    module.attr("QUEUE_LIMIT") = QUEUE_LIMIT;
    module.attr("RECORD_CAPACITY") = RECORD_CAPACITY;
    py::class_<Connection>(module, "Connection")
        .def(py::init<std::uint16_t, bool, double, bool, double, double>(), py::arg("port"), py::arg("resync"),
             py::arg("keepalive") = 4.0, py::arg("reconnect") = false, py::arg("first_wait") = 0.1,
             py::arg("longest_wait") = 2.0)
        .def("set_reconnect", &Connection::setReconnect)
        .def("state", &Connection::state)
        .def("reconnects", &Connection::reconnects)
        .def("last_gap", &Connection::lastGap)
        .def("wait_connected", &Connection::waitConnected)
        .def("connect", &Connection::connect)
        .def("send", [](Connection& self, const py::bytes& payload) { return self.send(payload, false); })
        .def("send_raw", [](Connection& self, const py::bytes& data) { return self.send(data, true); })
        .def("next", &Connection::next)
        .def("close", &Connection::close)
        .def("closed", &Connection::closed)
        .def("closed_by_user", &Connection::closedByUser)
        .def("ending", &Connection::ending)
        .def("queued", &Connection::queued)
        .def("transcript", &Connection::transcript)
        .def("save_pcap", &Connection::savePcap)
        .def("events", &Connection::events)
        .def("target", &Connection::target)
        .def("replay", &Connection::replay)
        .def("add_series", &Connection::addSeries)
        .def("series_points", &Connection::seriesPoints)
        .def("series_csv", &Connection::seriesCsv)
        .def("port", &Connection::port);
    module.attr("__version__") = VELMORA_VERSION;
    module.def("format_clock", &FormatClock);
    module.def("build_frame", [](py::bytes payload) { return buildFrame(payload); });
    module.def("parse_frames", [](py::bytes data) { return parseFrames(data); });
    // How a device is named from its address and port, by the link's own rules ("[::1]:9000"); the port
    // an address carries wins. None for text that is no address and port.
    module.def("device_name", [](const std::string& address, std::uint16_t port) -> py::object {
        const auto split = SplitHostAndPort(address, port);
        if (!split)
            return py::none();
        return py::str(JoinHostAndPort(split->host, split->port));
    });
    module.def("link_round_trips", &linkRoundTrips);

    // Recordings: read whole, as velmora-cli --against reads them.
    py::class_<GoldenConversation, std::shared_ptr<GoldenConversation>>(module, "Golden")
        .def_property_readonly("device", [](const GoldenConversation& g) { return g.summary.device; })
        .def_property_readonly("connections", [](const GoldenConversation& g) { return g.summary.connections; })
        .def_property_readonly("left_out", [](const GoldenConversation& g) { return g.leftOut; })
        .def("exchanges",
             [](const GoldenConversation& g) {
                 py::list out;
                 for (const RecordedExchange& e : g.exchanges) {
                     py::list frames;
                     for (const RecordedFrame& f : e.answer.frames)
                         frames.append(py::make_tuple(
                             py::bytes(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()), f.bad));
                     const char* end = e.answer.end == RecordedAnswer::End::Close   ? "close"
                                       : e.answer.end == RecordedAnswer::End::Reset ? "reset"
                                                                                    : "";
                     out.append(py::make_tuple(
                         e.connection, py::bytes(reinterpret_cast<const char*>(e.payload.data()), e.payload.size()),
                         e.sentMicroseconds, e.replyMicroseconds, frames, end));
                 }
                 return out;
             })
        .def("skipped", [](const GoldenConversation& g) { return g.summary.skipped; })
        .def("scheduled", [](const GoldenConversation& g) {
            py::list out;
            for (const ScheduledFrames& s : g.summary.scheduled)
                out.append(py::make_tuple(s.shape, s.periodMicroseconds, s.count));
            return out;
        });
    module.def("read_recording", [](const std::string& path, const std::string& device) {
        std::string error;
        std::optional<GoldenConversation> golden;
        {
            py::gil_scoped_release release;
            golden = LoadGoldenConversation(path, device, &error);
        }
        if (!golden)
            throw py::value_error(error);
        return std::make_shared<GoldenConversation>(std::move(*golden));
    });

    // Device reservations: the lock folder, its files' names and the holder record, as velmora-cli has them.
    py::class_<HeldLock>(module, "HeldLock").def("release", &HeldLock::release);
    py::class_<PyLockFolder>(module, "LockFolder")
        .def("try_lock", &PyLockFolder::tryLock)
        .def("wait", &PyLockFolder::wait)
        .def("holder", &PyLockFolder::holder)
        .def("lock_files", &PyLockFolder::lockFiles);
    module.def("open_lock_folder", [](const std::string& path) -> py::tuple {
        std::string error;
        LockFolderPtr folder = OpenLockFolder(path, &error);
        if (!folder)
            return py::make_tuple(py::none(), error);
        return py::make_tuple(std::make_unique<PyLockFolder>(std::move(folder)), "");
    });
    // The one pattern engine (PCRE2 with its limits), for the expect family: search takes the frame's
    // bytes and answers None, the byte spans of the match and its groups (None for a group that took
    // no part), or the text of why it gave up.
    py::class_<Pattern>(module, "Pattern")
        .def(py::init([](const std::string& text) {
            std::string error;
            auto compiled = Pattern::compile(text, &error);
            if (!compiled)
                throw py::value_error(error);
            return std::move(*compiled);
        }))
        .def_property_readonly("pattern", &Pattern::text)
        .def_property_readonly("groups", &Pattern::groupCount)
        .def_property_readonly("groupindex",
                               [](const Pattern& self) {
                                   py::dict names;
                                   for (const auto& [name, number] : self.groupNames())
                                       names[py::str(name)] = number;
                                   return names;
                               })
        .def("search", [](const Pattern& self, const py::bytes& subject) -> py::object {
            char* data = nullptr;
            Py_ssize_t size = 0;
            PyBytes_AsStringAndSize(subject.ptr(), &data, &size);
            const std::string_view text(data, static_cast<std::size_t>(size));
            PatternMatch match;
            {
                // The bytes object is immutable and held by the caller meanwhile.
                py::gil_scoped_release released;
                match = self.search(text);
            }
            if (match.result == PatternMatch::Result::NoMatch)
                return py::none();
            if (match.result == PatternMatch::Result::GaveUp)
                return py::str(match.error);
            py::tuple spans(match.groups.size());
            for (std::size_t i = 0; i < match.groups.size(); ++i) {
                if (match.groups[i])
                    spans[i] = py::make_tuple(match.groups[i]->data() - data,
                                              match.groups[i]->data() - data +
                                                  static_cast<Py_ssize_t>(match.groups[i]->size()));
                else
                    spans[i] = py::none();
            }
            return spans;
        });

    // The Redis side of reservations, as velmora-cli speaks it.
    module.attr("REDIS_ACQUIRE") = redis_scripts::ACQUIRE;
    module.attr("REDIS_RENEW") = redis_scripts::RENEW;
    module.attr("REDIS_RELEASE") = redis_scripts::RELEASE;
    module.attr("REDIS_LEAVE_QUEUE") = redis_scripts::LEAVE_QUEUE;
    module.attr("REDIS_LOCK_PREFIX") = redis_scripts::LOCK_PREFIX;
    module.attr("REDIS_FENCE_PREFIX") = redis_scripts::FENCE_PREFIX;
    module.attr("REDIS_QUEUE_PREFIX") = redis_scripts::QUEUE_PREFIX;
    module.attr("REDIS_WAITER_PREFIX") = redis_scripts::WAITER_PREFIX;
    module.attr("REDIS_WAITER_ALIVE_MS") = redis_scripts::WAITER_ALIVE_MS;
    module.def("lock_file_name", &LockFileName);
    module.def("holder_record", &MakeHolderRecord, py::arg("device"), py::arg("test"), py::arg("extra") = "{}");
    module.def("describe_holder", [](const py::bytes& record) { return DescribeHolder(record); });
}
