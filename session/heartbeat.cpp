#include "heartbeat.h"

#include "frame_text.h"

Heartbeat::Heartbeat(Conversation& conversation, HeartbeatSettings settings)
    : m_conversation(conversation), m_settings(std::move(settings))
{
    std::string ignored;
    m_pattern = Pattern::compile(m_settings.pattern, &ignored);
    m_listener = m_conversation.record().addListener([this](const SessionEvent& event) {
        if (event.kind != EventKind::FrameReceived || !m_pattern)
            return;
        {
            std::lock_guard lock(m_mutex);
            if (!m_waiting || m_answered)
                return;
        }
        if (!m_pattern->search(event.payloadText()).matched())
            return;
        std::lock_guard lock(m_mutex);
        m_answered = true;
        m_changed.notify_all();
    });
    m_thread = std::thread(&Heartbeat::run, this);
}

Heartbeat::~Heartbeat()
{
    stop();
    m_conversation.record().removeListener(m_listener);
}

void Heartbeat::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
}

std::uint64_t Heartbeat::missed() const
{
    std::lock_guard lock(m_mutex);
    return m_missed;
}

void Heartbeat::run()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(m_mutex);
    auto next = Clock::now() + m_settings.every;
    while (!m_changed.wait_until(lock, next, [this] { return m_stopping; })) {
        next += m_settings.every;
        if (!m_conversation.connected())
            continue;
        m_waiting = true;
        m_answered = false;
        lock.unlock();
        const LinkSendResult sent = m_conversation.send(m_settings.ping);
        lock.lock();
        // A beat that could not go out is the connection's own end to report.
        if (!sent.sent()) {
            m_waiting = false;
            continue;
        }
        const bool answered =
            m_changed.wait_for(lock, m_settings.timeout, [this] { return m_answered || m_stopping; }) && m_answered;
        m_waiting = false;
        if (answered || m_stopping)
            continue;
        ++m_missed;
        lock.unlock();
        m_conversation.record().note("heartbeat missed: no frame matching '" + m_settings.pattern + "' within " +
                                     std::to_string(m_settings.timeout.count()) + " ms of \"" +
                                     PrintableText(m_settings.ping) + "\"");
        m_conversation.endConnection(LinkFailure::of(LinkError::HeartbeatMissed));
        lock.lock();
        // The schedule starts afresh with the next connection.
        next = Clock::now() + m_settings.every;
    }
}
