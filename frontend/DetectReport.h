#pragma once

#include "detect/Detect.h"

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quill::frontend {

// Exit code when no layout could be decided.
inline constexpr int UndecidedExit = 3;
// How many layouts after the best one a report shows.
inline constexpr std::size_t RunnersUp = 5;

// The detection as a recovery engineer reads it: the layout, the confidence,
// the evidence, the runner-ups and the command that joins with it.
std::string detectionText(const detect::Detection& detection);
// The quillomere-join command that joins with `layout`, shell-quoted.
std::string joinCommand(const join::Layout& layout);

// A command line that does what the user asked with another layout:
// `program`, the layout's options, `options` as typed (and
// `parityOptions` when the layout has parity and every member: the parity
// check's), the members in the layout's order and `after` (a mount point),
// each word shell-quoted.
struct CommandShape {
    std::string program;
    std::vector<std::string> options;
    std::vector<std::string> after;
    std::vector<std::string> parityOptions;
};
std::string layoutCommand(const join::Layout& layout, const CommandShape& shape);

// "level 5 (left-symmetric parity), block 64K, offset 0, order a.img b.img",
// the names shell-quoted.
std::string layoutLine(const join::Layout& layout);

// Runs the detection on the images, with a progress line on `progressOut`
// when it is a terminal and the work takes more than a second, led by the
// name of the program that runs it. Throws what
// the detection throws (quill::Error naming the image that failed).
detect::Detection detectWithProgress(const std::vector<std::string>& images, std::FILE* progressOut,
                                     bool showProgress, const char* program);

// `-b auto`: the layout to join with, after printing it on stderr unless
// quiet; empty when nothing was decided (the report says why) or an image
// could not be read (the message names it); `exitCode` is then 3 or 1.
std::optional<join::Layout> detectForJoin(const std::vector<std::string>& images, bool quiet,
                                          int& exitCode, const char* program = "quillomere-join",
                                          const char* nothingDone = "nothing joined");

} // namespace quill::frontend
