/*
 * Starts programs with CreateProcess, collects their exit codes and builds pipes for tests that
 * feed input. CreateProcess takes one command line and not a list, so the arguments are quoted and
 * joined first. startProcess hands a process handle to its caller, and waitFor both waits on that
 * handle and closes it, so each handle may go through waitFor only once. RunProgram reads all
 * output before waiting and then turns CR LF into LF.
 */
#include "child_process.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace testdevice {

namespace {

// One argument quoted the way the C runtime splits a command line back into arguments.
std::string quoted(const std::string& argument)
{
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string out(1, '"');
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            // Backslashes are only counted here, because what they mean depends on the character
            // that follows them.
            continue;
        }
        // Backslashes are special only before a quote: one backslash and a quote become three
        // backslashes and a quote, while a\b stays a\b.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

std::string commandLine(const std::string& path, const std::vector<std::string>& arguments)
{
    std::string line = quoted(path);
    for (const auto& argument : arguments) {
        line += ' ';
        line += quoted(argument);
    }
    return line;
}

// Used for the application name only; the command line keeps the path as the caller wrote it.
std::string windowsPath(std::string path)
{
    for (char& c : path)
        c = c == '/' ? '\\' : c;
    return path;
}

HANDLE openNullDevice()
{
    // TRUE makes the handle inheritable, without which the child could not write to it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// Starts path with the given standard streams; the process handle, or nullptr.
HANDLE startProcess(const std::string& path, const std::vector<std::string>& arguments, HANDLE output, HANDLE error)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // With STARTF_USESTDHANDLES all three streams are taken from this structure, so the input has
    // to be passed on explicitly.
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    // CreateProcessA takes the command line as a non-const pointer, so it gets a string of its
    // own.
    std::string line = commandLine(path, arguments);
    const std::string application = windowsPath(path);
    if (!::CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process))
        return nullptr;
    ::CloseHandle(process.hThread);
    return process.hProcess;
}

int waitFor(HANDLE process)
{
    DWORD status = 0;
    ::WaitForSingleObject(process, INFINITE);
    const bool known = ::GetExitCodeProcess(process, &status) != 0;
    ::CloseHandle(process);
    return known ? static_cast<int>(status) : -1;
}

} // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& arguments, int silencedStream)
{
    const HANDLE null = openNullDevice();
    const HANDLE output = silencedStream == STANDARD_OUTPUT ? null : ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = silencedStream == STANDARD_ERROR ? null : ::GetStdHandle(STD_ERROR_HANDLE);
    // A failed start gives nullptr, stored as 0, which is what started() tests for.
    m_process = reinterpret_cast<std::intptr_t>(startProcess(path, arguments, output, error));
    ::CloseHandle(null);
}

ChildProcess::~ChildProcess()
{
    if (m_process != 0) {
        const auto process = reinterpret_cast<HANDLE>(m_process);
        ::TerminateProcess(process, 1);
        // TerminateProcess only requests the end; this waits until it has happened and closes the
        // handle.
        waitFor(process);
    }
}

int ChildProcess::wait()
{
    if (m_process == 0)
        return -1;
    const int status = waitFor(reinterpret_cast<HANDLE>(m_process));
    // waitFor has closed the handle, so the destructor must not use it again.
    m_process = 0;
    return status;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments, bool withErrors)
{
    ProgramResult result;
    // Makes both ends inheritable; the read end is then withdrawn, so the child receives only the
    // write end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return result;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE null = openNullDevice();
    const HANDLE process = startProcess(path, arguments, writeEnd, withErrors ? writeEnd : null);
    ::CloseHandle(writeEnd);
    ::CloseHandle(null);
    char buffer[4096];
    DWORD count = 0;
    // Reading ends when the last write end is closed, which is why the parent has closed its own
    // copy before this loop.
    while (process != nullptr && ::ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr) && count > 0)
        result.output.append(buffer, count);
    ::CloseHandle(readEnd);
    if (process != nullptr)
        result.status = waitFor(process);
    // The programs write text mode, where each line ends in CR LF: compare lines as they are meant.
    std::string lines;
    // Done on the complete output, so a CR LF pair split between two reads is still found. A CR
    // without LF stays: "a\r\nb\r" becomes "a\nb\r".
    for (std::size_t i = 0; i < result.output.size(); ++i) {
        if (!(result.output[i] == '\r' && i + 1 < result.output.size() && result.output[i + 1] == '\n'))
            lines += result.output[i];
    }
    result.output = std::move(lines);
    return result;
}

InputPipe::InputPipe()
{
    int fds[2];
    // Binary mode on both ends passes the bytes through without line-end translation.
    if (::_pipe(fds, 4096, _O_BINARY) != 0)
        return;
    m_reader = ::_fdopen(fds[0], "rb");
    m_writer = fds[1];
}

bool InputPipe::write(std::string_view text)
{
    return ::_write(m_writer, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
}

void InputPipe::closeWriter()
{
    // The -1 set below makes a second call, such as the destructor's, do nothing.
    if (m_writer >= 0)
        ::_close(m_writer);
    m_writer = -1;
}

} // namespace testdevice
