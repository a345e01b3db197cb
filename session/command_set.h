#pragma once

// Command sets: the commands an engineer keeps for a device, as a plain UTF-8 text file a person can
// write and diff, and the runner that plays one over a conversation, the same for every front end.
//
// One step a line; blank lines and lines that begin with '#' are skipped. A step is its kind, options
// as key=value words, a colon, and what it takes:
//
//   send: MCU+                       a frame with this text (escapes: \r \n \t \\ \" \xNN)
//   send name=poll every=50 times=20: STATUS?
//   hex: 4D 43 55 2B                 a frame with these bytes as its payload
//   raw: 18 96 18 20 05              these bytes as they are, without a header (a bad frame, say)
//   wait timeout=2000: ^OK           a frame whose text matches this regular expression, within 2 s
//   series: temp=(?P<temp>-?\d+(\.\d+)?)C
//                                    a series (series.h) for the run's waits, and what else reads the
//                                    set's series (velmora-cli's --series-csv, the plot)
//   wait series=temp <= 80 timeout=10000 for=3000
//                                    a point of temp that is <= 80 within 10 s; with for=, every point
//                                    for 3 s meets the bound, from the first to one at least 3 s later
//   pause: 500                       500 ms
//   heartbeat every=1000 timeout=500: PING => ^PONG
//                                    from here to the run's end, PING every second, and ^PONG must
//                                    answer within 500 ms, or the connection is ended (heartbeat.h)
//
// send, hex and raw take name=NAME (how messages call the step), every=MS (resend on that schedule) and
// times=N (how often; 0 for until stopped; 1 unless every is given, then 0). wait takes timeout=MS
// (default 5000); it looks at frames received since the last send began, so a reply quicker than the
// step that waits for it still counts.

#include "conversation.h"
#include "heartbeat.h"
#include "series.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CommandStep {
    enum class Kind { Send, Hex, Raw, Wait, Pause, Heartbeat, Series };
    Kind kind = Kind::Send;
    std::string name;
    std::vector<std::uint8_t> bytes;      // Send, Hex: the payload; Raw: the bytes
    std::string pattern;                  // Wait, Heartbeat: what the reply matches; Series: its pattern
    std::string series;                   // Wait: the series waited on, empty for a pattern wait
    SeriesBound bound;                    // Wait on a series: what its points must meet
    std::chrono::milliseconds hold{};     // Wait on a series: how long the bound must hold, 0 for a point
    std::chrono::milliseconds duration{}; // Pause: how long; Wait, Heartbeat: the limit
    std::chrono::milliseconds every{};    // Send, Hex, Raw: the repeat interval, 0 for none; Heartbeat's
    std::uint64_t times = 1;              // Send, Hex, Raw: how many; 0 until stopped
    int line = 0;                         // where it was written, 0 when not from a file

    bool sends() const { return kind == Kind::Send || kind == Kind::Hex || kind == Kind::Raw; }
    // "step 2 (line 5)", or the name when there is one.
    std::string label(std::size_t index) const;
};

inline constexpr std::chrono::milliseconds DEFAULT_WAIT_LIMIT{5000};

// The steps of a set file's text; nullopt with *error naming the line and the fault.
std::optional<std::vector<CommandStep>> ParseCommandSet(std::string_view text, std::string* error);
// "every=1000 timeout=500: PING => ^PONG" (both options may be left out: 1000 and 500); nullopt with
// *error saying what is wrong.
std::optional<HeartbeatSettings> ParseHeartbeat(std::string_view text, std::string* error);
// A step's own line, as ParseCommandSet reads it.
std::string FormatCommandStep(const CommandStep& step);
// The series of a set's series lines, in order (they were checked when the set was read).
std::vector<SeriesPattern> SeriesOfSet(const std::vector<CommandStep>& steps);
// Whether every series wait of steps names a series of the set, of extra or reply_ms; false with *error
// naming the line of the first that does not.
bool CheckSeriesWaits(const std::vector<CommandStep>& steps, const std::vector<SeriesPattern>& extra,
                      std::string* error);

struct RunProgress {
    std::size_t step = 0;    // the step under way
    std::uint64_t count = 0; // sends of that step so far
    std::chrono::milliseconds elapsed{};
};

struct RunOutcome {
    enum class Result { Finished, Stopped, WaitTimedOut, SendFailed, NotConnected };
    Result result = Result::Finished;
    std::size_t step = 0;
    std::string message; // empty when Finished
    bool ok() const { return result == Result::Finished; }
};

// Plays steps over a conversation that is connected. Frames received are seen through the record, so it
// works beside any conversation listener. stop() ends a run at once from any thread: a pause or a wait
// breaks off and a send waiting for room gives up.
// Where a runner reads the time and waits for it. Tests give a clock of their own, which shows the
// schedule a run keeps without waiting for it.
class RunnerClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~RunnerClock() = default;
    virtual TimePoint now() { return std::chrono::steady_clock::now(); }
    // Waits on changed (whose mutex lock holds) until done() or until; done()'s value at the end.
    virtual bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, TimePoint until,
                           const std::function<bool()>& done)
    {
        return changed.wait_until(lock, until, done);
    }
};

class SequenceRunner {
public:
    explicit SequenceRunner(Conversation& conversation);
    // The clock the run keeps its schedule by; it must outlive the runner.
    void setClock(RunnerClock* clock) { m_clock = clock; }
    ~SequenceRunner();
    SequenceRunner(const SequenceRunner&) = delete;
    SequenceRunner& operator=(const SequenceRunner&) = delete;

    // progress is called as each send goes out (on the calling thread). A failure is also noted in the
    // record, with the step and, for a wait, what arrived meanwhile. No wait or pause lasts past deadline:
    // a wait cut short by it is not met, and a pause or repeat it cuts short ends the run as Stopped.
    RunOutcome run(const std::vector<CommandStep>& steps, const std::function<void(const RunProgress&)>& progress = {},
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    void stop();
    // Lets a run begin again after stop().
    void reset();
    // Called (on the calling thread) as each step begins: velmora-cli's JUnit report makes a testcase of it.
    void setStepHook(std::function<void(std::size_t, const CommandStep&)> hook) { m_stepHook = std::move(hook); }
    // Series a series wait may name besides the set's own (velmora-cli's --series, the console's).
    void setSeries(std::vector<SeriesPattern> series) { m_series = std::move(series); }
    // Asked (on the calling thread) before every send; a run whose gate says no ends as Stopped there,
    // with nothing sent. velmora-cli's gate is its reservation of the device.
    void setSendGate(std::function<bool()> gate) { m_sendGate = std::move(gate); }

private:
    RunOutcome playSteps(const std::vector<CommandStep>& steps, const std::function<void(const RunProgress&)>& progress,
                         std::chrono::steady_clock::time_point deadline);
    bool sendStep(const CommandStep& step, std::size_t index, RunOutcome* outcome);
    bool waitFor(const CommandStep& step, std::size_t index, std::chrono::steady_clock::time_point deadline,
                 RunOutcome* outcome);
    // Waits (m_mutex held by lock) for a frame past the examined ones, stop() or the connection's end;
    // false when the deadline came or the connection ended with nothing new.
    bool awaitFrame(std::unique_lock<std::mutex>& lock, std::size_t examined,
                    std::chrono::steady_clock::time_point deadline);
    bool waitForSeries(const CommandStep& step, std::size_t index, const std::vector<SeriesPattern>& series,
                       std::chrono::steady_clock::time_point deadline, RunOutcome* outcome);
    // Waits until the time given (or the deadline, if sooner) or stop(); false when stopped or the
    // deadline came first.
    bool sleepUntil(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point deadline);

    Conversation& m_conversation;
    RunnerClock m_steadyClock;
    RunnerClock* m_clock = &m_steadyClock;
    int m_listener = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    struct Received {
        std::string text;
        std::int32_t replyMicroseconds = -1;
        std::chrono::steady_clock::time_point at; // when it arrived
    };
    std::deque<Received> m_received;    // the frames received during a run since its last send began
    std::atomic<bool> m_running{false}; // only then are received frames kept
    bool m_stopped = false;
    bool m_ended = false; // the connection ended
    std::function<bool()> m_sendGate;
    std::vector<SeriesPattern> m_series;
    std::function<void(std::size_t, const CommandStep&)> m_stepHook;
    std::unique_ptr<Heartbeat> m_heartbeat; // a heartbeat step's, until the run ends
};
