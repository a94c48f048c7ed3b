// Feeds arbitrary bytes to the INI reader, then writes into the store, and
// checks what a save relies on: reading never fails, a store rebuilt from its
// own text is the same store, and a written number reads back unchanged.

#include "settings/IniFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using quill::settings::IniFile;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Anything else would let a file drift a little at every save.
void requireStableText(const IniFile& ini)
{
    const std::string text = ini.text();
    const IniFile reread = IniFile::parse(text);
    require(reread == ini);
    require(reread.text() == text);
}

// The next piece of the input up to a line feed, so the same bytes that make
// the file also pick the names and value written into it.
std::string_view nextPiece(std::string_view& rest)
{
    const std::size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return piece;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    IniFile ini = IniFile::parse(bytes);
    requireStableText(ini);

    std::string_view rest = bytes;
    const std::string_view section = nextPiece(rest);
    const std::string_view key = nextPiece(rest);
    const std::string_view value = nextPiece(rest);
    ini.writeText(section, key, value);
    requireStableText(ini);

    std::int32_t number = 0;
    std::memcpy(&number, bytes.data(), std::min(sizeof number, bytes.size()));
    ini.writeText("Settings", "Path", value);
    ini.writeInteger("Settings", "Block", number);
    require(ini.readInteger("Settings", "Block", number == 0 ? 1 : 0) == number);
    requireStableText(ini);
    return 0;
}
