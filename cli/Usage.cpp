/*
 * Puts a fixed usage text in place of the one CLI11 generates and prints usage errors in one
 * shape.
 */
#include "cli/Usage.h"

#include "cli/Text.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

namespace quill::cli {
namespace {

class UsageFormatter : public CLI::Formatter {
public:
    explicit UsageFormatter(const char* usage) : m_usage(usage) {}
    std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override
    {
        return m_usage;
    }

private:
    std::string m_usage;
};

} // namespace

void useUsage(CLI::App& app, const char* usage)
{
    app.formatter(std::make_shared<UsageFormatter>(usage));
}

// The format adds no newline after `usage`, so the text must end in its own, or the hint about
// --help would run on behind it.
int usageError(const char* program, const char* usage, const std::string& message)
{
    // The option parser's messages quote the arguments as typed.
    std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", program,
                 printable(message).c_str(), usage, program);
    return UsageExit;
}

} // namespace quill::cli
