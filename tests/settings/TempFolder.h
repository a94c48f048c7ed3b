#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace quill::settings::test {

// A fresh folder under /tmp, removed with everything in it at the end. The
// name stays short so that a socket can be bound inside it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(std::string_view name) const { return m_path + "/" + std::string(name); }
    // What the folder holds, so a test can see that nothing was left behind.
    std::set<std::string> names() const;

private:
    std::string m_path;
};

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, std::string_view bytes);

} // namespace quill::settings::test
