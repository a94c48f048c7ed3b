#pragma once

#include <stdexcept>
#include <string>

namespace quill {

// The one exception type of the program. Its message is UTF-8 text meant for
// the user: the application's error report shows it as it stands, so it must
// name the file or value at fault and need no further context.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

} // namespace quill
