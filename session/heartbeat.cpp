#include "heartbeat.h"

#include "frame.h"
#include "frame_text.h"

#include <charconv>
#include <cstring>

namespace {

constexpr std::uint64_t MAX_MILLISECONDS = 24ull * 60 * 60 * 1000; // a day

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> milliseconds(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || fault != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > MAX_MILLISECONDS)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<HeartbeatSpec> ParseHeartbeat(std::string_view text, std::string* error)
{
    const auto fail = [error](std::string why) {
        *error = std::move(why);
        return std::nullopt;
    };
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return fail("a heartbeat is 'every=MS timeout=MS: FRAME => PATTERN'; no ':' found");
    HeartbeatSpec spec;
    std::string_view options = trimmed(text.substr(0, colon));
    while (!options.empty()) {
        const auto end = options.find(' ');
        const std::string_view option = options.substr(0, end);
        options = end == std::string_view::npos ? std::string_view() : trimmed(options.substr(end));
        const auto equals = option.find('=');
        const std::string_view key = option.substr(0, equals);
        const auto value = equals == std::string_view::npos ? std::nullopt : milliseconds(option.substr(equals + 1));
        if ((key != "every" && key != "timeout") || !value) {
            // Built step by step: GCC 12 at -O3 warns falsely on a chain of string additions here.
            std::string why = "'";
            why += option;
            why += "' is not an option of heartbeat (every=MS, timeout=MS, 1 ms to a day)";
            return fail(std::move(why));
        }
        (key == "every" ? spec.every : spec.timeout) = std::chrono::milliseconds(*value);
    }
    if (spec.timeout > spec.every)
        return fail("a heartbeat's timeout (" + std::to_string(spec.timeout.count()) +
                    " ms) must not be longer than its interval (" + std::to_string(spec.every.count()) + " ms)");
    const std::string_view rest = trimmed(text.substr(colon + 1));
    const auto arrow = rest.find(" => ");
    if (arrow == std::string_view::npos)
        return fail("a heartbeat needs ' => ' between the frame and the reply's pattern");
    const auto ping = UnescapeText(trimmed(rest.substr(0, arrow)));
    if (!ping)
        return fail("a \\x escape needs two hex digits");
    if (ping->size() > MAX_SEND_PAYLOAD)
        return fail("the heartbeat's frame is " + std::to_string(ping->size()) + " bytes, at most " +
                    std::to_string(MAX_SEND_PAYLOAD) + " fit");
    spec.ping.assign(ping->begin(), ping->end());
    spec.pattern = std::string(trimmed(rest.substr(arrow + 4)));
    if (std::string why; !Pattern::compile(spec.pattern, &why))
        return fail("'" + spec.pattern + "' is not a pattern: " + why);
    return spec;
}

Heartbeat::Heartbeat(Conversation& conversation, HeartbeatSpec spec)
    : m_conversation(conversation), m_spec(std::move(spec))
{
    std::string ignored;
    m_pattern = Pattern::compile(m_spec.pattern, &ignored);
    m_listener = m_conversation.record().addListener([this](const SessionEvent& event) {
        if (event.kind != EventKind::FrameReceived || !m_pattern)
            return;
        {
            std::lock_guard lock(m_mutex);
            if (!m_waiting || m_answered)
                return;
        }
        // The text a frame is matched on everywhere: the payload up to its first zero byte.
        const auto payload = event.payload();
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(payload.data(), 0, payload.size()));
        const std::size_t size = zero != nullptr ? static_cast<std::size_t>(zero - payload.data()) : payload.size();
        if (!m_pattern->search({reinterpret_cast<const char*>(payload.data()), size}).matched())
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
    auto next = Clock::now() + m_spec.every;
    while (!m_changed.wait_until(lock, next, [this] { return m_stopping; })) {
        next += m_spec.every;
        if (!m_conversation.connected())
            continue;
        m_waiting = true;
        m_answered = false;
        lock.unlock();
        const LinkSendResult sent = m_conversation.send(m_spec.ping);
        lock.lock();
        // A beat that could not go out is the connection's own end to report.
        if (!sent.sent()) {
            m_waiting = false;
            continue;
        }
        const bool answered =
            m_changed.wait_for(lock, m_spec.timeout, [this] { return m_answered || m_stopping; }) && m_answered;
        m_waiting = false;
        if (answered || m_stopping)
            continue;
        ++m_missed;
        lock.unlock();
        m_conversation.record().note("heartbeat missed: no frame matching '" + m_spec.pattern + "' within " +
                                     std::to_string(m_spec.timeout.count()) + " ms of \"" + PrintableText(m_spec.ping) +
                                     "\"");
        m_conversation.endConnection(LinkFailure::of(LinkError::HeartbeatMissed));
        lock.lock();
        // The schedule starts afresh with the next connection.
        next = Clock::now() + m_spec.every;
    }
}
