/*
 * Reserves a device through a lease in Redis that expires unless renewed. acquire() runs the
 * ACQUIRE script until it answers with a positive number, the fence, and then builds the lease,
 * whose thread renews it every third of its ttl. A refused renewal, or none confirmed by the time
 * the ttl runs out, marks the lease lost for good and calls onLost; the destructor stops the
 * thread and gives back a lease not lost. The thread and the callers share one connection,
 * serialised by the server's mutex, while m_mutex guards the lease's state and is not held during
 * network calls.
 */
#include "redis_lease.h"

#include "device_lock.h"
#include "redis_scripts.h"

#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Limits connecting and each command separately, so a command that has to reconnect, authenticate
// and select a database first can take several times as long.
constexpr auto COMMAND_TIMEOUT = 5s;

// Splits into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
timeval timevalOf(std::chrono::milliseconds duration)
{
    return timeval{static_cast<time_t>(duration.count() / 1000),
                   static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

std::string randomToken()
{
    std::random_device random;
    // Two 32-bit numbers as eight hex digits each, plus the terminator.
    char token[17];
    std::snprintf(token, sizeof token, "%08x%08x", random(), random());
    return token;
}

// What a reply says, as text, for the few kinds the scripts return.
struct Reply {
    // Nil is also what reply types without a case of their own in send() end up as.
    enum class Kind { Nil, Integer, Text, Error } kind = Kind::Nil;
    long long integer = 0;
    std::string text;
};

} // namespace

// One connection to the server, made again after a failure; every command goes through the mutex.
struct RedisLease::Server {
    std::string url;
    std::string host;
    int port = 6379;
    // When not empty, connect() uses this socket and ignores host and port.
    std::string socketPath;
    std::string password;
    int database = 0;
    // Guards context. It is not recursive, so code running inside command() must use send() or
    // simple(), not command().
    std::mutex mutex;
    redisContext* context = nullptr;

    ~Server()
    {
        if (context != nullptr)
            redisFree(context);
    }

    // Parses redis://[:PASSWORD@]HOST[:PORT][/DB] and unix:///PATH[?db=DB].
    bool parse(const std::string& text, std::string* error)
    {
        url = text;
        std::string rest;
        if (text.starts_with("unix://")) {
            rest = text.substr(7);
            const auto query = rest.find("?db=");
            socketPath = rest.substr(0, query);
            if (query != std::string::npos)
                database = std::atoi(rest.c_str() + query + 4);
            if (socketPath.empty()) {
                *error = "a unix:// lock URL names the server's socket: unix:///PATH";
                return false;
            }
            return true;
        }
        if (text.starts_with("rediss://")) {
            *error = "velmora-cli does not speak TLS to Redis (" + text + "): use redis:// or unix://";
            return false;
        }
        rest = text.substr(8); // "redis://"
        // Credentials are cut off first, at the last '@', so a password may itself hold '@', ':'
        // or '/': ":p@ss@db1:6380/2" gives the password "p@ss" and leaves "db1:6380/2". Without a
        // colon, all the text before the '@' is the password.
        if (const auto at = rest.rfind('@'); at != std::string::npos) {
            const std::string user = rest.substr(0, at);
            password = user.substr(user.find(':') == std::string::npos ? 0 : user.find(':') + 1);
            rest = rest.substr(at + 1);
        }
        if (const auto slash = rest.find('/'); slash != std::string::npos) {
            const std::string db = rest.substr(slash + 1);
            database = db.empty() ? 0 : std::atoi(db.c_str());
            rest = rest.substr(0, slash);
        }
        // HOST, HOST:PORT, [V6], [V6]:PORT.
        std::string portText;
        // An IPv6 address has colons of its own, so it needs brackets for the port to be told
        // apart: "[::1]:6380" gives host "::1" and port 6380.
        if (rest.starts_with("[")) {
            const auto close = rest.find(']');
            host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
                portText = rest.substr(close + 2);
        } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
            host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
        } else {
            host = rest;
        }
        if (!portText.empty())
            port = std::atoi(portText.c_str());
        // atoi gives 0 for a port that is no number, which is refused here too. A URL without a
        // port keeps 6379.
        if (host.empty() || port <= 0 || port > 65535) {
            *error = "a Redis lock URL is redis://HOST:PORT[/DB], not '" + text + "'";
            return false;
        }
        return true;
    }

    // Expects the mutex to be held. An existing connection is used again without a test; if it has
    // died, the next send() finds out and drops it.
    bool connect(std::string* error)
    {
        if (context != nullptr)
            return true;
        const timeval limit = timevalOf(COMMAND_TIMEOUT);
        context = socketPath.empty() ? redisConnectWithTimeout(host.c_str(), port, limit)
                                     : redisConnectUnixWithTimeout(socketPath.c_str(), limit);
        // hiredis reports a failed connection in the context it returns; null means it could not
        // even allocate one. The text is copied out before disconnect() frees it.
        if (context == nullptr || context->err != 0) {
            *error = context != nullptr ? context->errstr : "out of memory";
            disconnect();
            return false;
        }
        redisSetTimeout(context, limit);
        // AUTH goes first, as a server that wants a password refuses SELECT until it has it.
        if (!password.empty() && !simple({"AUTH", password}, error))
            return false;
        if (database != 0 && !simple({"SELECT", std::to_string(database)}, error))
            return false;
        return true;
    }

    void disconnect()
    {
        if (context != nullptr)
            redisFree(context);
        context = nullptr;
    }

    bool simple(const std::vector<std::string>& arguments, std::string* error)
    {
        const auto reply = send(arguments, error);
        return reply && reply->kind != Reply::Kind::Error;
    }

    // The reply, or nullopt with *error saying why (the connection is made again next time).
    std::optional<Reply> send(const std::vector<std::string>& arguments, std::string* error)
    {
        // These point into arguments, which outlives the call. Passing lengths lets records with
        // spaces, quotes or zero bytes through unchanged.
        std::vector<const char*> pointers;
        std::vector<std::size_t> sizes;
        for (const std::string& argument : arguments) {
            pointers.push_back(argument.data());
            sizes.push_back(argument.size());
        }
        auto* raw = static_cast<redisReply*>(
            redisCommandArgv(context, static_cast<int>(arguments.size()), pointers.data(), sizes.data()));
        // hiredis cannot use a context again after such an error, so it is dropped here and the
        // next connect() makes a new one.
        if (raw == nullptr) {
            *error = context->errstr[0] != '\0' ? context->errstr : "no reply";
            disconnect();
            return std::nullopt;
        }
        Reply reply;
        switch (raw->type) {
        case REDIS_REPLY_INTEGER:
            reply.kind = Reply::Kind::Integer;
            reply.integer = raw->integer;
            break;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            reply.kind = Reply::Kind::Text;
            reply.text.assign(raw->str, raw->len);
            break;
        case REDIS_REPLY_ERROR:
            reply.kind = Reply::Kind::Error;
            reply.text.assign(raw->str, raw->len);
            *error = reply.text;
            break;
        default: break;
        }
        freeReplyObject(raw);
        return reply;
    }

    // A command on a connection made first when needed; an error reply is a failure too.
    std::optional<Reply> command(const std::vector<std::string>& arguments, std::string* error)
    {
        // Held from connecting to the reply, so that two threads cannot mix their commands and
        // replies on the one connection.
        std::lock_guard lock(mutex);
        if (!connect(error))
            return std::nullopt;
        auto reply = send(arguments, error);
        if (reply && reply->kind == Reply::Kind::Error)
            return std::nullopt;
        return reply;
    }

    // Empty when the key is missing and also when the command failed.
    std::string holderOf(const std::string& device)
    {
        std::string ignored;
        const auto reply = command({"GET", redis_scripts::LOCK_PREFIX + device}, &ignored);
        if (!reply || reply->kind != Reply::Kind::Text)
            return {};
        return reply->text;
    }
};

bool RedisLease::available()
{
    return true;
}

std::unique_ptr<RedisLease> RedisLease::acquire(const std::string& url, const std::string& device,
                                                const std::string& test, std::chrono::milliseconds timeout,
                                                std::string* error, const WaitReport& onWait,
                                                std::chrono::milliseconds reportEvery, std::chrono::milliseconds ttl)
{
    auto server = std::make_unique<Server>();
    if (!server->parse(url, error))
        return nullptr;
    const std::string token = randomToken();
    const std::string record = MakeHolderRecord(device, test, nlohmann::json{{"token", token}}.dump());
    const std::string lock = redis_scripts::LOCK_PREFIX + device;
    const std::string queue = redis_scripts::QUEUE_PREFIX + device;
    const std::string waiter = redis_scripts::WAITER_PREFIX + token;
    // Best effort: its own failure is ignored, so that the caller's error stays the one reported.
    const auto leaveQueue = [&] {
        std::string ignored;
        server->command({"EVAL", redis_scripts::LEAVE_QUEUE, "2", queue, waiter, token}, &ignored);
    };
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    auto nextReport = start;
    auto interval = 1ms;
    for (;;) {
        // Taken before sending: the server can start the ttl only later, so sent + ttl does not
        // outlast the lease there, however slow the reply.
        const auto sent = std::chrono::steady_clock::now();
        std::string failure;
        // "4" is the number of keys, from lock to the tickets; what follows are the script's plain
        // arguments.
        const auto reply =
            server->command({"EVAL", redis_scripts::ACQUIRE, "4", lock, redis_scripts::FENCE_PREFIX + device, queue,
                             queue + ":tickets", record, std::to_string(ttl.count()), token, "wait",
                             redis_scripts::WAITER_PREFIX, std::to_string(redis_scripts::WAITER_ALIVE_MS)},
                            &failure);
        if (!reply) {
            // The lease may have been taken before the reply was lost: one of ours is given back.
            std::string ignored;
            server->command({"EVAL", redis_scripts::RELEASE, "1", lock, token}, &ignored);
            leaveQueue();
            *error = url + ": reserving " + device + " failed: " + failure;
            return nullptr;
        }
        // Tested before the deadline, so a lease granted on the last look is still taken. The
        // positive number is kept as the fence.
        if (reply->kind == Reply::Kind::Integer && reply->integer > 0)
            return std::unique_ptr<RedisLease>(
                new RedisLease(std::move(server), device, token, reply->integer, ttl, sent));
        const auto now = std::chrono::steady_clock::now();
        // Reached after at least one try, so a timeout of 0 means a single attempt. The message
        // counts whole seconds: 2500 ms reads as 2 s.
        if (now >= deadline) {
            leaveQueue();
            *error = device + " is held by " + DescribeHolder(server->holderOf(device)) + "; waited " +
                     std::to_string(timeout.count() / 1000) + " s";
            return nullptr;
        }
        if (onWait && now >= nextReport) {
            onWait(DescribeHolder(server->holderOf(device)));
            // Counted from now, not from the moment the report was due, so a slow look does not
            // lead to a burst of reports.
            nextReport = now + reportEvery;
        }
        // A look costs one round trip; a waiter looks less often the longer it waits, 20 ms at most.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
        // Gives 1, 2, 4, 8, 16 and then 20 ms. The sleep is also cut to the time left, so one more
        // look is made around the deadline.
        interval = std::min(interval * 2, std::chrono::milliseconds(20));
    }
}

RedisLease::RedisLease(std::unique_ptr<Server> server, std::string device, std::string token, long long fence,
                       std::chrono::milliseconds ttl, std::chrono::steady_clock::time_point sent)
    : m_server(std::move(server)), m_device(std::move(device)), m_token(std::move(token)), m_fence(fence), m_ttl(ttl),
      m_confirmedUntil(sent + ttl)
{
    // Started last, when the members the thread reads have been set.
    m_renewer = std::thread([this] { renewals(); });
}

// Waits for a renewal under way to end, so it can block for as long as that command takes. It must
// not run on the renewal thread, from onLost say, as a thread cannot join itself.
RedisLease::~RedisLease()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so the thread cannot miss it between testing its condition and
        // going to sleep.
        m_stopping = true;
    }
    m_changed.notify_all();
    m_renewer.join();
    if (!lost()) {
        std::string ignored;
        m_server->command({"EVAL", redis_scripts::RELEASE, "1", redis_scripts::LOCK_PREFIX + m_device, m_token},
                          &ignored);
    }
}

// m_callbackMutex orders this against lose(): either the callback is stored first and lose() calls
// it, or the loss came first and it is called here at once. The callback runs with that mutex
// held, so it must not call setOnLost(); lost() and lostMessage() are fine.
void RedisLease::setOnLost(std::function<void()> onLost)
{
    std::lock_guard calling(m_callbackMutex);
    m_onLost = std::move(onLost);
    if (lost() && m_onLost)
        m_onLost();
}

void RedisLease::renewals()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // A third of the ttl apart, so one late renewal still finds the lease alive.
        if (m_changed.wait_for(lock, m_ttl / 3, [this] { return m_stopping || m_lost; }))
            return;
        // renew() locks m_mutex itself and waits on the network, so the lock is given up around
        // it. With a ttl of 30 s this happens about every 10 s.
        lock.unlock();
        renew();
        lock.lock();
    }
}

// Runs on the renewal thread and on that of a check() caller, possibly at the same time.
void RedisLease::renew()
{
    const auto sent = std::chrono::steady_clock::now();
    std::string failure;
    const auto reply = m_server->command({"EVAL", redis_scripts::RENEW, "1", redis_scripts::LOCK_PREFIX + m_device,
                                          m_token, std::to_string(m_ttl.count())},
                                         &failure);
    // No answer does not yet mean a loss, since the last confirmation still counts. With a ttl of
    // 30 s confirmed at 0 s, failures at 10 s and 20 s are let pass, and one at 30 s or later
    // loses the lease.
    if (!reply) {
        bool expired = false;
        {
            std::lock_guard lock(m_mutex);
            expired = std::chrono::steady_clock::now() >= m_confirmedUntil;
        }
        if (expired)
            lose("its renewal could not be confirmed: " + failure);
        return;
    }
    if (reply->kind == Reply::Kind::Integer && reply->integer == 1) {
        std::lock_guard lock(m_mutex);
        // Replies to overlapping renewals can be handled out of order: with a ttl of 30 s, one
        // sent at 11 s confirms until 41 s, and a late one sent at 10 s must not pull that back to
        // 40 s.
        m_confirmedUntil = std::max(m_confirmedUntil, sent + m_ttl);
        return;
    }
    lose("it ran out or was broken before it was renewed");
}

void RedisLease::lose(const std::string& reason)
{
    {
        // A first test, to spare the lookup below when the loss is already known. The lock is let
        // go again, because holderOf() uses the network.
        std::lock_guard lock(m_mutex);
        if (m_lost)
            return;
    }
    const std::string holder = m_server->holderOf(m_device);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::string message = "the reservation of " + m_device + " was lost at " + clock + " (" + reason + "); " +
                          (holder.empty() ? "held by nobody now" : "now held by " + DescribeHolder(holder));
    // Taken before m_mutex, the same order as in setOnLost(); the reverse could deadlock.
    std::lock_guard calling(m_callbackMutex);
    {
        std::lock_guard lock(m_mutex);
        // Tested again, as another thread may have recorded the loss during the lookup. Just one
        // gets past this, so the loss is announced once, with the first reason recorded.
        if (m_lost)
            return;
        m_lost = true;
        m_lostMessage = std::move(message);
    }
    // Ends the renewal thread's wait when the loss was found by check().
    m_changed.notify_all();
    if (m_onLost)
        m_onLost();
}

// Answers without the network while the last confirmation holds. After that it renews on the
// caller's thread, and since the time has run out, a renewal that fails then counts as a loss.
bool RedisLease::check()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_lost)
            return false;
        if (std::chrono::steady_clock::now() < m_confirmedUntil)
            return true;
    }
    renew();
    return !lost();
}

bool RedisLease::lost() const
{
    std::lock_guard lock(m_mutex);
    return m_lost;
}

// Empty until the lease is lost. The message is set under the same lock as m_lost, so whoever has
// seen lost() return true finds it complete.
std::string RedisLease::lostMessage() const
{
    std::lock_guard lock(m_mutex);
    return m_lostMessage;
}
