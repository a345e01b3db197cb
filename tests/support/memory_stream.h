#pragma once

// A FILE* that writes into memory, for code that reports on a stream. Read it only once the writers are
// done (or from the thread that writes).

#include <cstdio>
#include <cstdlib>
#include <string>

class MemoryStream {
public:
    MemoryStream() : m_stream(open_memstream(&m_text, &m_size)) {}
    ~MemoryStream()
    {
        std::fclose(m_stream);
        std::free(m_text);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* stream() { return m_stream; }
    std::string text()
    {
        std::fflush(m_stream);
        return {m_text, m_size};
    }

private:
    char* m_text = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_stream;
};
