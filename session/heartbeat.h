#pragma once

// An application heartbeat: every so often a frame goes out and a reply matching a pattern must come
// back within a limit, or the connection counts as dead and is ended ("the device missed its
// heartbeat"), which a reconnector then bridges like any hang-up. It notices a device whose TCP stack
// still answers while its application hangs, which keep-alive cannot. Written in a command set as
//
//   heartbeat every=1000 timeout=500: PING => ^PONG
//
// (the frame's text with the escapes of send, " => ", the reply's pattern), or given to velmora-cli as
// --heartbeat with the same words after "heartbeat ".

#include "conversation.h"
#include "pattern.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct HeartbeatSettings {
    std::chrono::milliseconds every{1000};
    std::chrono::milliseconds timeout{500};
    std::vector<std::uint8_t> ping; // the frame's payload
    std::string pattern;            // what the reply's text must match
};

class Heartbeat {
public:
    // Starts beating at once, on a thread of its own; beats are skipped while the conversation is not
    // connected. settings must have been read by ParseHeartbeat (its pattern compiles).
    Heartbeat(Conversation& conversation, HeartbeatSettings settings);
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Ends the beating at once.
    void stop();
    // Beats whose reply did not come in time.
    std::uint64_t missed() const;

private:
    void run();

    Conversation& m_conversation;
    const HeartbeatSettings m_settings;
    std::optional<Pattern> m_pattern;
    int m_listener = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_waiting = false; // a beat went out and its reply is awaited
    bool m_answered = false;
    bool m_stopping = false;
    std::uint64_t m_missed = 0;
    std::thread m_thread; // last: it uses everything above
};
