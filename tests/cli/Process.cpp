/*
 * Starts a child with posix_spawn and turns its wait status into one number. m_status stays
 * negative until hasExited() or wait() reaps the child; from then on both answer from it, since a
 * child can be reaped only once. The destructor kills and reaps a child that neither has
 * collected.
 */
#include "tests/cli/Process.h"

#include <fstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quill::cli::test {

Process::Process(const std::vector<std::string>& args, int stdoutFd, int stderrFd,
                 const std::string& workingFolder)
{
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn call.
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    const int error = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
}

Process::~Process()
{
    if (m_status < 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void Process::sendSignal(int signal) const
{
    ::kill(m_pid, signal);
}

bool Process::catches(int signal) const
{
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The mask is hexadecimal with signal n at bit n - 1: for SIGINT, 2, a mask ending in 2
        // shifts right by 1 and leaves the low bit set.
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1U) != 0;
    }
    return false;
}

bool Process::hasExited()
{
    if (m_status >= 0)
        return true;
    int status = 0;
    // With WNOHANG this returns 0 while the child still runs, so polling never blocks.
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
        return false;
    m_status = exitCode(status);
    return true;
}

int Process::wait()
{
    if (m_status >= 0)
        return m_status;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    m_status = exitCode(status);
    return m_status;
}

int Process::exitCode(int status)
{
    // Exit codes end at 255, so values from 1000 can only mean a signal: SIGKILL, 9, gives 1009.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

} // namespace quill::cli::test
