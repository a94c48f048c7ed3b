/*
 * Moves the window's values between memory and one section of an INI file. Loading fetches the
 * whole file before it touches a value, then passes the current texts as fallbacks. Saving starts
 * from the file as it is now, not from what was loaded earlier, so edits made meanwhile to other
 * entries are carried over.
 */
#include "settings/Settings.h"

#include "common/Error.h"
#include "settings/FileAccess.h"
#include "settings/IniFile.h"

#include <filesystem>
#include <system_error>

namespace quill::settings {

namespace {

constexpr std::string_view Section = "Settings";
constexpr std::string_view PathKey = "Path";
constexpr std::string_view ResultFileNameKey = "ResultFileName";
constexpr std::string_view BlockKey = "Block";

constexpr std::int32_t DefaultBlock = join::InitialBlockIndex;
// Entries of the block size list; the list ignores an index past its end.
constexpr auto BlockChoices = static_cast<std::int32_t>(join::BlockSizes.size());

} // namespace

std::string settingsPath()
{
    // The error_code form does not throw for a failed lookup, so callers get it as Error.
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (error) {
        throw Error("Unable to read the current directory: " + error.message());
    }
    return current.string() + "/" + SettingsFileName;
}

void loadSettings(const std::string& file, WindowSettings& values)
{
    const std::optional<std::string> content = readFileIfExists(file);
    if (!content) {
        return;
    }
    const IniFile ini = IniFile::parse(*content);
    values.path = ini.readText(Section, PathKey, values.path);
    // Asked first because readInteger would give DefaultBlock for a missing key too and overwrite
    // the current choice.
    if (ini.value(Section, BlockKey)) {
        const std::int32_t block = ini.readInteger(Section, BlockKey, DefaultBlock);
        if (block >= -1 && block < BlockChoices) {
            values.block = block;
        }
    }
    values.resultFileName = ini.readText(Section, ResultFileNameKey, values.resultFileName);
}

void saveSettings(const std::string& file, const WindowSettings& values)
{
    // A missing file starts an empty store; a read error throws here, before anything is written.
    IniFile ini = IniFile::parse(readFileIfExists(file).value_or(std::string()));
    ini.writeText(Section, PathKey, values.path);
    ini.writeText(Section, ResultFileNameKey, values.resultFileName);
    ini.writeInteger(Section, BlockKey, values.block);
    replaceFileContent(file, ini.text());
}

} // namespace quill::settings
