#pragma once

#include "detect/Detect.h"

#include <string>
#include <vector>

namespace quill::cli {

// The detection as one JSON object (keys found, level, layout, block_size,
// offset, order, missing, stale, confidence, evidence, candidates, reason,
// command).
std::string detectionJson(const detect::Detection& detection);

// `quillomere-join --detect`: prints the report (text or JSON) on stdout and
// returns the exit code: 0 found, 3 undecided, 1 when an image cannot be read.
int runDetect(const std::vector<std::string>& images, bool json);

} // namespace quill::cli
