#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quill::detect {

// One member image as the detection reads it: a name (the path exactly as
// the user gave it), a size and positioned reads.
class MemberSource {
public:
    virtual ~MemberSource() = default;
    virtual const std::string& name() const = 0;
    virtual std::int64_t size() const = 0;
    // Fills `buffer` with the bytes at `position`; what lies past the end
    // reads as zeros. A failed read throws quill::Error naming the member.
    virtual void read(std::int64_t position, std::span<std::uint8_t> buffer) const = 0;
    // The first position at or after `position` that may hold data: a
    // sparse file's holes read as zeros and hold nothing to find.
    virtual std::int64_t dataFrom(std::int64_t position) const { return position; }
};

// A member image file or block device, read with pread.
class FileMember : public MemberSource {
public:
    // Opens the file for reading; throws quill::Error naming it when it
    // cannot be opened or measured.
    explicit FileMember(std::string path);
    ~FileMember() override;
    FileMember(const FileMember&) = delete;
    FileMember& operator=(const FileMember&) = delete;

    const std::string& name() const override { return m_path; }
    std::int64_t size() const override { return m_size; }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override;
    std::int64_t dataFrom(std::int64_t position) const override;

private:
    std::string m_path;
    int m_fd = -1;
    std::int64_t m_size = 0;
};

} // namespace quill::detect
