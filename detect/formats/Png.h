#pragma once

#include "detect/Format.h"

#include <optional>
#include <string>
#include <vector>

namespace quill::detect {

// Whether `data` is one PNG file, whole: its signature, then chunks each
// under its CRC-32 up to IEND, which ends where `data` does. Unknown
// (nullopt) when bytes follow IEND.
std::optional<bool> wholePng(Bytes data);

// Checks up to `keep` of `files` (named as PNG), spread over them all,
// reading at most `budget` bytes: each whole (wholePng) counts as good and
// confirms its bytes, each not as bad (countBrokenFile). The evidence says
// where `what` ("their records' runs") put them.
void checkPngFiles(Check& check, const std::vector<FileExtents>& files, std::size_t keep,
                   std::int64_t budget, const std::string& what);

} // namespace quill::detect
