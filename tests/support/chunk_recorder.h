#pragma once

// A data callback for the link that keeps every chunk it is given, so tests can see how bytes arrived.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace testdevice {

class ChunkRecorder {
public:
    static int record(void* user, const std::uint8_t* bytes, int count)
    {
        auto* recorder = static_cast<ChunkRecorder*>(user);
        std::lock_guard lock(recorder->m_mutex);
        recorder->m_chunks.emplace_back(bytes, bytes + count);
        recorder->m_changed.notify_all();
        return 0;
    }

    // Waits until at least total bytes arrived; returns the chunks seen so far.
    std::vector<std::vector<std::uint8_t>> waitForBytes(std::size_t total, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return byteCount() >= total; });
        return m_chunks;
    }

    std::vector<std::vector<std::uint8_t>> chunks()
    {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }

private:
    std::size_t byteCount() const
    {
        std::size_t count = 0;
        for (const auto& chunk : m_chunks)
            count += chunk.size();
        return count;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<std::uint8_t>> m_chunks;
};

} // namespace testdevice
