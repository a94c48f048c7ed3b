#pragma once

#include <string>

// What the front ends share in how they answer their arguments.
namespace quill::frontend {

constexpr int FailureExit = 1;
constexpr int UsageExit = 2;

// Prints "PROGRAM: MESSAGE", the usage and where to find help on standard
// error; the exit code of a usage error.
int usageError(const char* program, const char* usage, const std::string& message);

} // namespace quill::frontend
