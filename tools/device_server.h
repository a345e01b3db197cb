#pragma once

// The demo device's server: listens on a loopback (or any) address, serves up to a number of clients at
// once, each on a thread of its own with its own session, and carries out what the sessions say:
// replies, pauses, unsolicited frames, and the faults a script asks for. Used by velmora-device and, in
// process, by tests that need a device which misbehaves on cue.

#include "connection_endpoints.h"
#include "demo_device.h"
#include "relay_recorder.h"
#include "unique_fd.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class DeviceServer {
public:
    // report takes the device's report lines (nullptr for none).
    DeviceServer(ReplyScript script, std::FILE* report);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Opens the listening socket; false with *error saying why.
    bool listen(const std::string& address, std::uint16_t port, std::string* error);
    // Relays instead of answering: every connection is forwarded to the device at upstream, byte for
    // byte both ways, and each side is ended the way the other ended (a FIN or a reset), said in the
    // report. The script is not used.
    void relayTo(const SocketAddress& upstream) { m_upstream = upstream; }
    // Records every relayed connection there (one at a time: serve with one client).
    void recordTo(RelayRecorder* recorder) { m_recorder = recorder; }
    // Where it listens, "127.0.0.1:8899" or "[::1]:8899", once listen succeeded.
    const std::string& endpoint() const { return m_endpoint; }
    // Serves until stop(), or until connections (if 0 or more) have been served and have ended; up to
    // clients at once, the others waiting in the listen queue.
    void serve(int clients = 1, long connections = -1);
    // Starts serve on a thread of its own; the destructor stops it.
    void start(int clients = 1, long connections = -1);
    // Ends serve and every connection at once; from any thread.
    void stop();
    // How many connections have been accepted so far.
    long accepted() const { return m_accepted; }
    // When the listening socket was last opened (by listen, or again after a {restart}).
    std::chrono::steady_clock::time_point listenedAt() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_listenedAt.load()));
    }

    // A client that reads nothing is waited for this long before it is dropped.
    std::chrono::milliseconds slowClientLimit{60000};
    // How long a {reset} waits for the replies before it to be taken by the client.
    std::chrono::milliseconds resetDrainLimit{2000};

private:
    void serveConnection(int connection, long number, bool numbered);
    void relayConnection(UniqueFd client, const std::string& prefix);
    // Does what the session said; false when the connection has ended (closed, reset, the client gone
    // or the server stopping).
    bool carryOut(UniqueFd& connection, DeviceSession& session, const DeviceActions& actions, bool* reading);
    bool sendAll(int connection, const std::vector<std::uint8_t>& bytes);
    void resetAfterReplies(UniqueFd& connection);
    // {restart}: ends every other connection and has serve close the listener for duration.
    void requestRestart(std::chrono::milliseconds duration);
    // serve's part of a restart: away for the time asked, then listening again; false when stopped.
    bool restart();
    void reapFinished();

    ReplyScript m_script;
    std::FILE* m_report;
    int m_listener = -1;
    std::string m_endpoint;
    SocketAddress m_address;                 // where it listens, again after a restart
    std::optional<SocketAddress> m_upstream; // relayTo's device
    RelayRecorder* m_recorder = nullptr;
    int m_wake = -1;
    int m_restartWake = -1;                                // wakes serve's wait for a client: a stop or a restart
    std::optional<std::chrono::milliseconds> m_restartFor; // a restart asked for and not yet begun
    std::vector<int> m_connections;                        // those being served, for a restart to end
    std::atomic<bool> m_stopped{false};
    std::atomic<long> m_accepted{0};
    std::atomic<std::chrono::steady_clock::rep> m_listenedAt{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_active = 0;
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Worker> m_workers;
    std::thread m_serveThread;
};
