#pragma once

// Staying connected: after the device hangs up, resets the connection, stops answering or refuses a
// connect, the reconnector connects again on a thread of its own, with waits that start short (a device
// that restarts is back within a second or two) and grow (one that is away for long is not hammered).
// Every try is in the record as any connect is (its own TCP stream in a capture); the gap is a note when
// it ends: how long the device was away and after how many tries. Sends made during a gap fail as not
// connected and are recorded so; nothing is held back and sent later, and nothing of the old connection
// reaches the new one (the conversation starts every connection afresh).
//
// It stands between the conversation and the front end's listener: arrivals and frames are passed on as
// they come; the end of a connection is passed on only when no more tries will be made.

#include "conversation.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ReconnectPolicy {
    // Tries are firstWait apart for the first quickPeriod of a gap, then each wait doubles, up to
    // longestWait.
    std::chrono::milliseconds firstWait{100};
    std::chrono::milliseconds longestWait{2000};
    std::chrono::milliseconds quickPeriod{3000};
    // The most tries a gap may take before the reconnector gives up; 0 for no limit.
    std::uint64_t tries = 0;

    // The wait before a try: firstWait within the quick period (late 0), and for the late-th try after
    // it firstWait doubled late times, at most longestWait.
    std::chrono::milliseconds waitBefore(std::uint64_t late) const;
};

class Reconnector : public ConversationListener {
public:
    // Installs itself as the conversation's listener; inner (may be null) hears what it passes on.
    Reconnector(Conversation& conversation, ReconnectPolicy policy, ConversationListener* inner);
    ~Reconnector() override;
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    // What every try connects to: host as written (for the record's names) and its addresses; with
    // no addresses, host is looked up again on port at every try (a device may come back elsewhere).
    void setTarget(std::string host, std::vector<SocketAddress> addresses, std::uint16_t port = 0);
    // While disabled the end of a connection is passed on at once and nothing is tried, as without a
    // reconnector; enabled is the default.
    void setEnabled(bool enabled);
    // Begins a gap now, as a hang-up would: for a first connect that failed.
    void beginGap(const LinkFailure& why);

    enum class State { Connected, Reconnecting, GaveUp, Stopped };
    State state() const;
    // Waits until a connection is up (true), or until the tries ran out, stop() or deadline (false).
    bool waitConnected(std::chrono::steady_clock::time_point deadline);
    // No more tries: a wait or a try under way ends at once. The connection, if one is up, stays.
    void stop();
    // Ends the gap under way, if any (a try under way gives up at once), and returns once no try can
    // touch the conversation: for a front end about to connect by itself. Later gaps are bridged.
    void endGap();
    // Gaps that ended with a connection.
    std::uint64_t reconnects() const;
    // The latest gap: how long the device was away (from the end of its connection to the next one),
    // and the tries it took.
    struct Gap {
        std::chrono::steady_clock::duration away{};
        std::uint64_t tries = 0;
    };
    Gap lastGap() const;
    // Why the connection is down: how it ended, then the latest try's failure.
    LinkFailure lastFailure() const;

    void bytesArrived(std::size_t count) override;
    void frameReceived(std::span<const std::uint8_t> frame, std::u16string_view text) override;
    void connectionEnded(const LinkFailure& reason) override;

private:
    void run();
    // With the lock held: a gap begins now, for the thread to bridge.
    void openGap(const LinkFailure& why);
    // Tries until connected, stopped or out of tries; with the lock held, released around each try.
    void bridgeGap(std::unique_lock<std::mutex>& lock);

    Conversation& m_conversation;
    const ReconnectPolicy m_policy;
    ConversationListener* m_inner;
    std::string m_host;
    std::vector<SocketAddress> m_addresses;
    std::uint16_t m_port = 0;
    bool m_enabled = true;
    std::chrono::steady_clock::time_point m_gapBegan; // when the connection ended
    Gap m_lastGap;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Connected;
    bool m_gap = false; // a gap has begun and the thread has not yet taken it
    bool m_stopping = false;
    bool m_endingGap = false; // endGap() waits for the gap to end
    bool m_bridging = false;  // the thread is in a gap
    LinkFailure m_lastFailure;
    std::uint64_t m_reconnects = 0;
    std::thread m_thread; // last: it uses everything above
};
