/*
 * Judges from environment variables alone whether a window could open, and words the refusal when
 * none can. runProgram() looks up the joiner first, because both its early refusal and the line
 * printed on a fatal Qt message name it. No state is kept between calls.
 */
#include "app/DisplayCheck.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace quill::app {

namespace {

// An empty value counts as unset, so DISPLAY= offers no X11 display.
bool isSet(const Environment& environment, const char* name)
{
    const char* value = environment(name);
    return value != nullptr && *value != '\0';
}

} // namespace

std::optional<std::string> missingDisplay(const Environment& environment)
{
    const bool x11 = isSet(environment, "DISPLAY");
    const bool wayland = isSet(environment, "WAYLAND_DISPLAY");
    const char* chosen = environment("QT_QPA_PLATFORM");
    if (chosen == nullptr || *chosen == '\0') {
        if (x11 || wayland) {
            return std::nullopt;
        }
        return "neither DISPLAY nor WAYLAND_DISPLAY is set";
    }
    // "xcb;offscreen" names fallbacks in order, "vnc:size=800x600" options
    // after the name; any one platform that can start is enough.
    std::string_view list(chosen);
    // With "xcb;offscreen" and no DISPLAY, the first pass turns xcb down and leaves "offscreen",
    // which the second accepts.
    while (!list.empty()) {
        const auto semicolon = list.find(';');
        std::string_view platform = list.substr(0, semicolon);
        list =
            semicolon == std::string_view::npos ? std::string_view{} : list.substr(semicolon + 1);
        // Without a colon find() gives npos and the whole name stays.
        platform = platform.substr(0, platform.find(':'));
        if (platform == "xcb") {
            if (x11) {
                return std::nullopt;
            }
        } else if (platform.rfind("wayland", 0) == 0) {
            if (wayland) {
                return std::nullopt;
            }
        } else if (!platform.empty()) {
            // offscreen, minimal, eglfs, vnc ... draw without a display
            // server; one this does not know is Qt's to judge.
            return std::nullopt;
        }
    }
    // Also reached when the list holds only empty entries, such as ";".
    return "QT_QPA_PLATFORM is " + std::string(chosen) + " and no display for it is set";
}

std::string joinProgramBeside(const std::string& programFile)
{
    const std::filesystem::path folder = std::filesystem::path(programFile).parent_path();
    // For /opt/q/app/prog this tries /opt/q/app/quillomere-join, then /opt/q/cli/quillomere-join.
    for (const std::filesystem::path& candidate :
         {folder / "quillomere-join", folder.parent_path() / "cli" / "quillomere-join"}) {
        // With an error code, a folder that cannot be read counts as no match instead of throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            const std::filesystem::path clean = std::filesystem::weakly_canonical(candidate, error);
            return (error ? candidate : clean).string();
        }
    }
    return "quillomere-join";
}

std::string noDisplayMessage(const std::string& why, const std::string& joinProgram)
{
    return "quillomere: the window needs a desktop (" + why + "); " + joinProgram +
           " does the same join on the command line";
}

} // namespace quill::app
