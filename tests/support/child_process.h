#pragma once

// Starts one of the project's programs for a test and ends it when the test is done. One implementation
// per platform: posix_spawn, or CreateProcess on Windows.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace testdevice {

inline constexpr int STANDARD_OUTPUT = 1;
inline constexpr int STANDARD_ERROR = 2;

class ChildProcess {
public:
    // silencedStream (STANDARD_OUTPUT or STANDARD_ERROR) is discarded; -1 keeps both.
    ChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                 int silencedStream = STANDARD_OUTPUT);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_process != 0; }
    // The process id on POSIX, the process handle on Windows.
    std::intptr_t process() const { return m_process; }
    // Waits for the program to end; its exit status, or -1 when it did not exit normally.
    int wait();

private:
    std::intptr_t m_process = 0; // a process id or handle; 0 when none runs
};

struct ProgramResult {
    int status = -1; // the exit status, -1 when the program did not start or exit normally
    std::string output;
};

// Runs a program to its end and returns its standard output, with its standard error too when
// withErrors is set (otherwise that is discarded). Lines end in '\n' on every platform.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments, bool withErrors = false);

// A pipe whose reading end a test hands to code that reads a FILE*, writing to it bit by bit.
class InputPipe {
public:
    InputPipe();
    ~InputPipe()
    {
        closeWriter();
        if (m_reader != nullptr)
            std::fclose(m_reader);
    }
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;

    std::FILE* reader() const { return m_reader; }
    bool write(std::string_view text);
    // The reader sees the end of its input.
    void closeWriter();

private:
    std::FILE* m_reader = nullptr;
    int m_writer = -1;
};

} // namespace testdevice
