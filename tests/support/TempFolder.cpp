/*
 * Creates a uniquely named folder, lists what lies directly in it and deletes the whole tree with
 * the object.
 */
#include "tests/support/TempFolder.h"

#include <cstdlib>
#include <stdexcept>

namespace quill::test {

TempFolder::TempFolder(const std::filesystem::path& under)
{
    // mkdtemp replaces the X's in this string's own buffer; `under` must already exist.
    std::string pattern = (under / "quill-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder in " + under.string());
    }
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    // Taking an error_code keeps a failed removal from throwing out of the destructor.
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

} // namespace quill::test
