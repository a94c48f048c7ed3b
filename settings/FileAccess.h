#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::settings {

// The whole content of `path`, or nothing when there is no such file (a folder
// of that name does not count). Throws quill::Error "Unable to open file "…""
// when the file is there but cannot be opened, and "Stream read error" when
// reading it fails part way.
std::optional<std::string> readFileIfExists(const std::string& path);

// Replaces the content of `path` by `content`, creating the file and every
// missing folder above it. The new content goes to a temporary file in the
// same folder that is then renamed over the old one, so a failure at any step
// leaves the old file as it was and no temporary file behind. A symbolic link
// stays a link: its target is the file replaced. Throws quill::Error:
//   "Could not create directory "…"" naming the folder part, "/" included;
//   "Unable to create file "…"" for a read-only file, a folder of that name
//     or a folder that does not let us create a file;
//   "Stream write error" when the content cannot be written in full.
void replaceFileContent(const std::string& path, std::string_view content);

} // namespace quill::settings
