#include "reconnector.h"

#include <algorithm>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

std::string secondsText(Clock::duration duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s",
                  static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) / 1000);
    return text;
}

std::string triesText(std::uint64_t tries)
{
    return std::to_string(tries) + (tries == 1 ? " try" : " tries");
}

} // namespace

std::chrono::milliseconds ReconnectPolicy::waitBefore(std::uint64_t late) const
{
    const std::uint64_t doublings = std::min<std::uint64_t>(late, 20);
    return std::min(firstWait * (std::int64_t{1} << doublings), longestWait);
}

Reconnector::Reconnector(Conversation& conversation, ReconnectPolicy policy, ConversationListener* inner)
    : m_conversation(conversation), m_policy(policy), m_inner(inner)
{
    m_conversation.setListener(this);
    m_thread = std::thread(&Reconnector::run, this);
}

Reconnector::~Reconnector()
{
    stop();
    m_conversation.setListener(m_inner);
}

void Reconnector::setTarget(std::string host, std::vector<SocketAddress> addresses, std::uint16_t port)
{
    std::lock_guard lock(m_mutex);
    m_host = std::move(host);
    m_addresses = std::move(addresses);
    m_port = port;
}

void Reconnector::setEnabled(bool enabled)
{
    std::lock_guard lock(m_mutex);
    m_enabled = enabled;
}

LinkFailure Reconnector::lastFailure() const
{
    std::lock_guard lock(m_mutex);
    return m_lastFailure;
}

Reconnector::Gap Reconnector::lastGap() const
{
    std::lock_guard lock(m_mutex);
    return m_lastGap;
}

void Reconnector::beginGap(const LinkFailure& why)
{
    std::lock_guard lock(m_mutex);
    if (!m_stopping)
        openGap(why);
}

void Reconnector::openGap(const LinkFailure& why)
{
    m_gapBegan = Clock::now();
    m_lastFailure = why;
    m_state = State::Reconnecting;
    m_gap = true;
    m_changed.notify_all();
}

Reconnector::State Reconnector::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool Reconnector::waitConnected(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_until(lock, deadline, [this] { return m_state != State::Reconnecting; });
    return m_state == State::Connected;
}

void Reconnector::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_state == State::Reconnecting)
            m_state = State::Stopped;
        m_changed.notify_all();
    }
    m_conversation.cancelConnect();
    if (m_thread.joinable())
        m_thread.join();
}

void Reconnector::endGap()
{
    std::unique_lock lock(m_mutex);
    if (!m_bridging && !m_gap)
        return;
    m_gap = false;
    m_endingGap = true;
    m_changed.notify_all();
    lock.unlock();
    m_conversation.cancelConnect();
    lock.lock();
    m_changed.wait(lock, [this] { return !m_bridging; });
    m_endingGap = false;
    if (m_state == State::Reconnecting)
        m_state = State::Stopped;
    m_changed.notify_all();
}

std::uint64_t Reconnector::reconnects() const
{
    std::lock_guard lock(m_mutex);
    return m_reconnects;
}

void Reconnector::bytesArrived(std::size_t count)
{
    if (m_inner != nullptr)
        m_inner->bytesArrived(count);
}

void Reconnector::frameReceived(std::span<const std::uint8_t> frame, std::u16string_view text)
{
    if (m_inner != nullptr)
        m_inner->frameReceived(frame, text);
}

void Reconnector::connectionEnded(const LinkFailure& reason)
{
    // On the receive thread, which the next connect joins: the gap is the reconnector thread's.
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping && m_enabled) {
            openGap(reason);
            return;
        }
        if (m_state == State::Connected)
            m_state = State::Stopped;
        m_changed.notify_all();
    }
    if (m_inner != nullptr)
        m_inner->connectionEnded(reason);
}

void Reconnector::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_gap || m_stopping; });
        if (m_stopping)
            return;
        m_gap = false;
        m_bridging = true;
        bridgeGap(lock);
        m_bridging = false;
        m_changed.notify_all();
    }
}

void Reconnector::bridgeGap(std::unique_lock<std::mutex>& lock)
{
    const auto began = m_gapBegan;
    m_conversation.record().note("reconnecting" +
                                 (m_policy.tries > 0 ? " (at most " + triesText(m_policy.tries) + ")" : std::string()));
    std::uint64_t tried = 0;
    std::uint64_t late = 0; // tries after the quick period
    const auto ended = [this] { return m_stopping || m_endingGap; };
    while (!ended()) {
        if (Clock::now() - began >= m_policy.quickPeriod)
            ++late;
        if (m_changed.wait_for(lock, m_policy.waitBefore(late), ended))
            break;
        ++tried;
        lock.unlock();
        if (m_inner != nullptr)
            m_inner->reconnectTry(tried);
        lock.lock();
        if (ended())
            break;
        const std::string host = m_host;
        const std::vector<SocketAddress> addresses = m_addresses;
        const std::uint16_t port = m_port;
        lock.unlock();
        const LinkFailure failure =
            addresses.empty() ? m_conversation.connectTo(host, port) : m_conversation.connectToAny(host, addresses);
        lock.lock();
        if (!failure) {
            ++m_reconnects;
            m_lastGap = {Clock::now() - began, tried};
            m_state = State::Connected;
            m_conversation.record().note("reconnected after " + secondsText(Clock::now() - began) + " away (" +
                                         triesText(tried) + ")");
            m_changed.notify_all();
            lock.unlock();
            if (m_inner != nullptr)
                m_inner->reconnected();
            lock.lock();
            return;
        }
        m_lastFailure = failure;
        if (m_policy.tries > 0 && tried >= m_policy.tries) {
            m_lastGap = {Clock::now() - began, tried};
            m_state = State::GaveUp;
            m_conversation.record().note("gave up reconnecting after " + triesText(tried) + " in " +
                                         secondsText(Clock::now() - began));
            m_changed.notify_all();
            const LinkFailure last = m_lastFailure;
            lock.unlock();
            if (m_inner != nullptr)
                m_inner->connectionEnded(last);
            lock.lock();
            return;
        }
    }
    // Stopped during the gap: the connection stays down.
    if (m_state == State::Reconnecting)
        m_state = State::Stopped;
    m_changed.notify_all();
}
