/*
 * Moves whole files to and from strings as raw bytes, and throws with the path when opening or
 * writing fails.
 */
#include "TempFolder.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quill::settings::test {

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may fail only when flushed; a failed open is caught here too, as the stream
    // stays failed.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace quill::settings::test
