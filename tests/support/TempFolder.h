#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace quill::test {

// A fresh folder, removed with everything in it at the end. Under /tmp by
// default, with a short name so that a socket can be bound inside it; a test
// that wants its files on a real disk rather than in memory names a folder.
class TempFolder {
public:
    explicit TempFolder(const std::filesystem::path& under = "/tmp");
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

} // namespace quill::test
