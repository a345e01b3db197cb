#pragma once

// A device held as a Redis lease (redis://HOST:PORT[/DB], unix:///PATH), as the pytest plugin holds
// it (redis_scripts.h): taken in turn with the other waiters, renewed every third of its ttl by a
// thread of its own, given back with a check-and-delete. The lease is taken as held only until a ttl
// after its last confirmed renewal; past that, check() asks the server. Once it is known to be lost,
// onLost is called (from the renewer, or from check()) and lostMessage() says when and who holds it now.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct redisContext;

class RedisLease {
public:
    using WaitReport = std::function<void(const std::string& holder)>;

    // nullptr with *error saying why: a URL this build cannot use, a server that failed (naming it and
    // what failed), or the holder that kept the device for the whole wait.
    static std::unique_ptr<RedisLease> acquire(const std::string& url, const std::string& device,
                                               const std::string& test, std::chrono::milliseconds timeout,
                                               std::string* error, const WaitReport& onWait = {},
                                               std::chrono::milliseconds reportEvery = std::chrono::seconds(10),
                                               std::chrono::milliseconds ttl = std::chrono::seconds(10));
    // Whether this build speaks to Redis at all (it needs hiredis).
    static bool available();
    ~RedisLease();
    RedisLease(const RedisLease&) = delete;
    RedisLease& operator=(const RedisLease&) = delete;

    // Called once, from whichever thread finds the lease lost first (at once when it is lost already).
    // Setting another, or none, waits for a call under way to end, so what it uses may go after.
    void setOnLost(std::function<void()> onLost);
    // True while the lease is ours, asking the server once it is past its last confirmed renewal.
    bool check();
    bool lost() const;
    // "the reservation of DEVICE was lost at HH:MM:SS (why); now held by ..."
    std::string lostMessage() const;
    long long fence() const { return m_fence; }

private:
    struct Server;
    RedisLease(std::unique_ptr<Server> server, std::string device, std::string token, long long fence,
               std::chrono::milliseconds ttl, std::chrono::steady_clock::time_point sent);
    void renewals();
    void renew();
    void lose(const std::string& reason);

    std::unique_ptr<Server> m_server;
    const std::string m_device;
    const std::string m_token;
    const long long m_fence;
    const std::chrono::milliseconds m_ttl;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::chrono::steady_clock::time_point m_confirmedUntil;
    bool m_stopping = false;
    bool m_lost = false;
    std::string m_lostMessage;
    std::mutex m_callbackMutex; // held while onLost runs
    std::function<void()> m_onLost;
    std::thread m_renewer;
};
