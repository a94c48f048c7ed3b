/*
 * Makes a scratch folder and moves whole files in and out as raw bytes, throwing
 * std::runtime_error when the system refuses.
 */
#include "TempFolder.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quill::settings::test {

TempFolder::TempFolder()
{
    // mkdtemp rewrites the six X's in place, so it needs a writable buffer; the 26 characters and
    // their terminator fit in 32.
    std::array<char, 32> name{"/tmp/quill-settings-XXXXXX"};
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = name.data();
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::set<std::string> TempFolder::names() const
{
    std::set<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
        result.insert(entry.path().filename().string());
    }
    return result;
}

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
    // Flushing here brings out a failed write while it can still be reported; the stream's
    // destructor would drop it silently.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace quill::settings::test
