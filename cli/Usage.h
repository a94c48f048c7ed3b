#pragma once

#include <string>

namespace CLI {
class App;
}

// What the command-line programs share in how they answer their arguments.
namespace quill::cli {

constexpr int FailureExit = 1;
constexpr int UsageExit = 2;

// Makes `usage` (one or more lines, each ending in a newline) the usage shown
// at the top of the program's --help, in place of the generated one.
void useUsage(CLI::App& app, const char* usage);

// Prints "PROGRAM: MESSAGE", the usage and where to find help on standard
// error; the exit code of a usage error.
int usageError(const char* program, const char* usage, const std::string& message);

} // namespace quill::cli
