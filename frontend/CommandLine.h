#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

// For the programs that read their command line with CLI11. Header-only, so
// that the front-end library itself, which the nbdkit plugin links, needs
// no CLI11.
namespace quill::frontend {

// Makes `usage` (one or more lines, each ending in a newline) the usage shown
// at the top of the program's --help, in place of the generated one.
inline void useUsage(CLI::App& app, const char* usage)
{
    class UsageFormatter : public CLI::Formatter {
    public:
        explicit UsageFormatter(const char* text) : m_usage(text) {}
        std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override
        {
            return m_usage;
        }

    private:
        std::string m_usage;
    };
    app.formatter(std::make_shared<UsageFormatter>(usage));
}

} // namespace quill::frontend
