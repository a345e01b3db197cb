/*
 * Starts programs with posix_spawn, collects their exit status with waitpid and builds pipes for
 * tests that feed input. Both ways of starting a program share the argument list and the reading
 * of the status. A ChildProcess runs beside the test and is reaped once, by wait() or by the
 * destructor, whichever comes first. RunProgram reads the program's output to its end before it
 * waits.
 */
#include "child_process.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testdevice {

namespace {

// The result points into the caller's strings, which must stay alive and unchanged until the spawn
// call is done. The path goes first as argv[0], and the null pointer marks the end.
std::vector<char*> argumentVector(const std::string& path, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int waitFor(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // exit(3) gives 3, while a program ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& arguments, int silencedStream)
{
    auto argv = argumentVector(path, arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The stream number is used directly as the descriptor to redirect, 1 or 2; a negative value
    // leaves both as they are.
    if (silencedStream >= 0)
        posix_spawn_file_actions_addopen(&actions, silencedStream, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0)
        m_process = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess()
{
    // Zero means not started or already waited for. Otherwise the child is told to end and then
    // reaped, so that no zombie is left.
    if (m_process != 0) {
        ::kill(static_cast<pid_t>(m_process), SIGTERM);
        ::waitpid(static_cast<pid_t>(m_process), nullptr, 0);
    }
}

int ChildProcess::wait()
{
    if (m_process == 0)
        return -1;
    const int status = waitFor(static_cast<pid_t>(m_process));
    // The system may reuse the id once it is reaped; clearing it keeps the destructor from
    // signalling a stranger.
    m_process = 0;
    return status;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments, bool withErrors)
{
    ProgramResult result;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return result;
    auto argv = argumentVector(path, arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (withErrors)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The read end belongs to the parent alone.
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = -1;
    // Unlike the constructor's posix_spawn, this looks a name without a slash up in PATH.
    const bool started = posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    char buffer[4096];
    ssize_t count = 0;
    // Reading comes before waiting: a child that fills the pipe would block, and waiting first
    // would then hang both sides.
    while (started && (count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<std::size_t>(count));
    ::close(pipeFds[0]);
    if (started)
        result.status = waitFor(pid);
    return result;
}

InputPipe::InputPipe()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    // The stream takes over the descriptor, so fclose closes it too.
    m_reader = ::fdopen(fds[0], "r");
    m_writer = fds[1];
}

bool InputPipe::write(std::string_view text)
{
    // A partial write counts as failure.
    return ::write(m_writer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void InputPipe::closeWriter()
{
    // May be called twice, by a test and then by the destructor.
    if (m_writer >= 0)
        ::close(m_writer);
    m_writer = -1;
}

} // namespace testdevice
