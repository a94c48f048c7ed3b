#pragma once

#include "join/FileHandle.h"
#include "join/OpenFiles.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// A member image file, block device or NBD export, read through the engine's
// file layer. It is opened and checked by the engine's own rules
// (join/OpenFiles.h), as the join opens its images: refused at once when it
// is not a regular file, block device or NBD address (a pipe, /dev/zero), or
// the same as an earlier image.
class FileMember : public MemberSource {
public:
    // Takes an image the engine opened; throws quill::Error naming it when
    // it cannot be measured.
    explicit FileMember(join::OpenImage image);
    // Opens one image alone; throws quill::Error naming it when it cannot be
    // opened, is not a file or device, or cannot be measured.
    explicit FileMember(const std::string& path);

    const std::string& name() const override { return m_path; }
    std::int64_t size() const override { return m_size; }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override;
    std::int64_t dataFrom(std::int64_t position) const override;

private:
    std::string m_path;
    join::FileHandle m_file;
    std::shared_ptr<join::NbdMember> m_remote; // what m_file stands for, if remote
    std::int64_t m_size = 0;
};

// Opens every image by the engine's rules, in order; throws quill::Error for
// the first that the join would refuse.
std::vector<std::unique_ptr<FileMember>> openMembers(const std::vector<std::string>& paths);

} // namespace quill::detect
