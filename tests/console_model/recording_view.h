#pragma once

// A console view for tests: it records what the model told it and runs the tasks the model posted when
// the test says, as the view's event loop would.

#include "console_model.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// What the model told the view, and the tasks it posted, run when the test says.
class RecordingView : public ConsoleView {
public:
    void post(std::function<void()> task) override
    {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(task));
        m_changed.notify_all();
    }
    void connectStarted() override { calls.push_back("connect started"); }
    void connectFinished(ConnectionStatus status, const std::string& reason) override
    {
        calls.push_back(status == ConnectionStatus::Connected ? "connected" : "failed: " + reason);
    }
    void showMessage(ConsoleMessage message, std::size_t size, std::size_t limit) override
    {
        switch (message) {
        case ConsoleMessage::SendFailed: calls.push_back("send failed"); break;
        case ConsoleMessage::CommandTooLong:
            calls.push_back("too long: " + std::to_string(size) + " > " + std::to_string(limit));
            break;
        case ConsoleMessage::NotHex: calls.push_back("not hex"); break;
        }
    }
    void logChanged(const std::u16string& log) override { shownLog = log; }
    void flushSoon(std::chrono::milliseconds delay) override { flushRequests.push_back(delay); }
    void disconnected(const std::string& reason) override { calls.push_back("disconnected: " + reason); }
    void reconnecting() override
    {
        calls.push_back("reconnecting");
        if (onReconnecting)
            onReconnecting();
    }
    void runProgress(const RunProgress& progress) override
    {
        if (onProgress)
            onProgress(progress);
    }
    void runFinished(const RunOutcome& outcome) override
    {
        if (onFinished)
            onFinished(outcome);
    }

    // Runs posted tasks, as the view's event loop would, until done() or the time is up.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            std::deque<std::function<void()>> tasks;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(1)),
                                     [this] { return !m_posted.empty(); });
                tasks.swap(m_posted);
            }
            for (auto& task : tasks)
                task();
            if (done())
                return true;
            if (Clock::now() >= deadline)
                return false;
        }
    }
    std::size_t postedCount()
    {
        std::lock_guard lock(m_mutex);
        return m_posted.size();
    }

    std::vector<std::string> calls;
    std::u16string shownLog;
    std::vector<std::chrono::milliseconds> flushRequests;
    // Where a command set window would hear of a run.
    std::function<void(const RunProgress&)> onProgress;
    std::function<void()> onReconnecting; // when the status says a try begins
    std::function<void(const RunOutcome&)> onFinished;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_posted;
};
