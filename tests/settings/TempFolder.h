/*
 * Gives the settings tests the shared temporary folder, plus whole-file byte helpers that throw on
 * failure.
 */
#pragma once

#include "tests/support/TempFolder.h"

#include <string>
#include <string_view>

namespace quill::settings::test {

using TempFolder = quill::test::TempFolder;

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, std::string_view bytes);

} // namespace quill::settings::test
