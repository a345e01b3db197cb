#pragma once

// A FILE* that writes into memory, for code that reports on a stream. Read it only once the writers are
// done (or from the thread that writes). Windows has no open_memstream: there it is a temporary file.

#include "test_paths.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

// A new file open for writing and reading. Windows' tmpfile makes its files in the drive's root with
// names that test programs running at once can both pick (and then fails): there it is a file in this
// process's own folder.
inline std::FILE* TemporaryFile()
{
#ifdef _WIN32
    static std::atomic<int> next{0};
    return std::fopen(testdevice::TestPath("stream-" + std::to_string(next++)).c_str(), "w+b");
#else
    return std::tmpfile();
#endif
}

class MemoryStream {
public:
#ifdef _WIN32
    MemoryStream() : m_stream(TemporaryFile()) {}
    ~MemoryStream()
    {
        std::fclose(m_stream);
    }
#else
    MemoryStream() : m_stream(open_memstream(&m_text, &m_size)) {}
    ~MemoryStream()
    {
        std::fclose(m_stream);
        std::free(m_text);
    }
#endif
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* stream()
    {
        return m_stream;
    }
    std::string text()
    {
        std::fflush(m_stream);
#ifdef _WIN32
        const long end = std::ftell(m_stream);
        std::string all(static_cast<std::size_t>(end > 0 ? end : 0), '\0');
        std::rewind(m_stream);
        all.resize(std::fread(all.data(), 1, all.size(), m_stream));
        std::fseek(m_stream, 0, SEEK_END);
        return all;
#else
        return {m_text, m_size};
#endif
    }

private:
    char* m_text = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_stream;
};

// A FILE* that reads text, for code that reads commands from a stream; closed by the code that reads
// it or, here, by the caller with fclose.
inline std::FILE* OpenInput(const std::string& text)
{
    std::FILE* stream = TemporaryFile();
    if (stream == nullptr)
        return nullptr;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::rewind(stream);
    return stream;
}
