#pragma once

#include "detect/Detect.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quill::cli {

// Exit code when no layout could be decided.
inline constexpr int UndecidedExit = 3;

// The detection as a recovery engineer reads it: the layout, the confidence,
// the evidence, the runner-ups and the command that joins with it.
std::string detectionText(const detect::Detection& detection);
// The same as one JSON object (keys found, block_size, offset, order,
// confidence, evidence, candidates, reason, command).
std::string detectionJson(const detect::Detection& detection);
// The quillomere-join command that joins with `layout`, shell-quoted.
std::string joinCommand(const join::Layout& layout);

// Runs the detection on the images, with a progress line on `progressOut`
// when it is a terminal and the work takes more than a second. Throws what
// the detection throws (quill::Error naming the image that failed).
detect::Detection detectWithProgress(const std::vector<std::string>& images, std::FILE* progressOut,
                                     bool showProgress);

// `quillomere-join --detect`: prints the report (text or JSON) on stdout and
// returns the exit code: 0 found, 3 undecided, 1 when an image cannot be read.
int runDetect(const std::vector<std::string>& images, bool json);

// `-b auto`: the layout to join with, after printing it on stderr unless
// quiet; empty when nothing was decided (the report says why) or an image
// could not be read (the message names it); `exitCode` is then 3 or 1.
std::optional<join::Layout> detectForJoin(const std::vector<std::string>& images, bool quiet,
                                          int& exitCode, const char* program = "quillomere-join",
                                          const char* nothingDone = "nothing joined");

} // namespace quill::cli
