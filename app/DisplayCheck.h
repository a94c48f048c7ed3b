#pragma once

#include <functional>
#include <optional>
#include <string>

// Whether a window can open at all, asked before Qt is: Qt without a display
// ends the process with an abort and a core dump, which tells a user on a
// server or over SSH nothing about what to do instead.
namespace quill::app {

// The environment as a lookup: the value of a variable, null when it is unset.
using Environment = std::function<const char*(const char* name)>;

// Why no window can open, or none when the platform Qt will pick has what it
// needs: X11 a DISPLAY, Wayland a WAYLAND_DISPLAY, and a platform that draws
// nowhere (QT_QPA_PLATFORM=offscreen, minimal ...) nothing. With
// QT_QPA_PLATFORM unset either display will do. A platform this does not
// know is left to Qt.
std::optional<std::string> missingDisplay(const Environment& environment);

// The command-line joiner that comes with the program at `programFile`: next
// to it once installed, in the build tree's cli/ folder beside app/; its bare
// name when neither exists.
std::string joinProgramBeside(const std::string& programFile);

// The one line that says the window needs a desktop, why there is none, and
// what does the same job without one.
std::string noDisplayMessage(const std::string& why, const std::string& joinProgram);

} // namespace quill::app
