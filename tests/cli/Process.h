#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quill::cli::test {

// One run of a program with its standard input on /dev/null and its standard
// output and error on the descriptors given, in the working folder given or
// else in ours. A run that is never waited for is killed, so that a failed
// assertion leaves no join running.
class Process {
public:
    Process(const std::vector<std::string>& args, int stdoutFd, int stderrFd,
            const std::string& workingFolder = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    void sendSignal(int signal) const;
    // Whether the process has a handler of its own for `signal` (Linux only:
    // read from /proc).
    bool catches(int signal) const;
    // Whether the process has ended; its exit code is kept for wait().
    bool hasExited();
    // The exit code, or 1000 plus the signal that ended the process.
    int wait();

private:
    static int exitCode(int status);

    pid_t m_pid = -1;
    int m_status = -1;
};

} // namespace quill::cli::test
