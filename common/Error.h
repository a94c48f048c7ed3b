#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace quill {

// The one exception type of the program. Its message is UTF-8 text meant for
// the user: the application's error report shows it as it stands, so it must
// name the file or value at fault and need no further context.
//
// A failure that concerns a file can also carry that file, as the user gave
// it, and the reason in English words ("is a directory", or the system's text
// for errno such as "Input/output error"), with the errno of the failing call
// where there was one. The window shows the message alone; the command line
// says the file and the reason.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    Error(const std::string& message, std::string file, std::string reason, int errorNumber = 0)
        : std::runtime_error(message), m_file(std::move(file)), m_reason(std::move(reason)),
          m_errorNumber(errorNumber)
    {
    }

    // The file the failure concerns; empty when it concerns none.
    const std::string& file() const { return m_file; }
    // Why, in English; empty when the message says it all.
    const std::string& reason() const { return m_reason; }
    // errno of the call that failed; 0 when no system call did.
    int errorNumber() const { return m_errorNumber; }

private:
    std::string m_file;
    std::string m_reason;
    int m_errorNumber = 0;
};

} // namespace quill
