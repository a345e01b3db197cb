#pragma once

// Starts one of the project's programs for a test and ends it when the test is done.

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testdevice {

class ChildProcess {
public:
    // silencedStream (1 or 2) is sent to /dev/null; -1 keeps both.
    ChildProcess(const std::string& path, const std::vector<std::string>& arguments, int silencedStream = STDOUT_FILENO)
    {
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (silencedStream >= 0)
            posix_spawn_file_actions_addopen(&actions, silencedStream, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    // Waits for the program to end; its exit status, or -1 when it did not exit normally.
    int wait()
    {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

} // namespace testdevice
