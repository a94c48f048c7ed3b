#pragma once

#include "join/BlockSizes.h"

#include <string>

// The settings store: the three values of the main window that are kept from
// one run to the next, in an INI file in the current directory.
namespace quill::settings {

struct WindowSettings {
    std::string path;                        // output directory, field PathE
    std::string resultFileName = "Temp.img"; // output file name, field FileName
    int block = join::InitialBlockIndex;     // block size index, -1 for no selection

    bool operator==(const WindowSettings&) const = default;
};

inline constexpr const char* SettingsFileName = "QuillomereSetting.ini";

// The current directory, the platform's separator, then SettingsFileName,
// asked of the system at every call. Throws quill::Error when the current
// directory cannot be read (it was removed, say).
std::string settingsPath();

// Reads `file` into `values`. A missing file, section or key leaves the value
// as it is; a Block index the list ignores (below -1, above 12) too, while a
// Block value that is no number gives 4. Text values lose one pair of
// enclosing quotes. Throws quill::Error when the file exists but cannot be
// read; `values` is then unchanged.
void loadSettings(const std::string& file, WindowSettings& values);

// Writes the three values into `file`, keeping every other section, key and
// comment of the file; the text values are written trimmed. Throws
// quill::Error on failure; the file then keeps its previous content.
void saveSettings(const std::string& file, const WindowSettings& values);

} // namespace quill::settings
