#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <optional>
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

// Parses the command line: nothing when the program goes on, else its exit
// code (0 after --help or --version, whatever `usageError` returns for a
// command line CLI11 refuses).
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv,
                                           const std::function<int(const std::string&)>& usageError)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usageError(e.what());
    }
    return std::nullopt;
}

} // namespace quill::frontend
