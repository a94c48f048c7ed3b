#pragma once

#include "detect/Member.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quill::detect::test {

// A volume image made by the standard tools from files drawn from the tests'
// seed (tests/support/SeededTree.h), never from this machine's own, kept in
// a scratch folder and mapped into memory for striping.
class VolumeImage {
public:
    VolumeImage(std::string kind, std::filesystem::path path);
    ~VolumeImage();
    VolumeImage(const VolumeImage&) = delete;
    VolumeImage& operator=(const VolumeImage&) = delete;

    const std::string& kind() const { return m_kind; }
    const std::filesystem::path& path() const { return m_path; }
    std::int64_t size() const { return m_size; }
    const std::uint8_t* data() const { return m_data; }

private:
    std::string m_kind;
    std::filesystem::path m_path;
    std::int64_t m_size = 0;
    const std::uint8_t* m_data = nullptr;
};

// Where a volume is built: "ext4", "ext4-4k", "fat32", "ntfs", "gpt-ext4",
// "mbr-fat32", "btrfs", "exfat", "xfs", "f2fs", "gpt-f2fs", "iso9660",
// "squashfs", "exfat-empty", "ext4-empty", "random", "luks1",
// "luks2", "mbr-luks2" (a LUKS header, random-looking data behind it), or
// any of these followed by "+random" (its first boot sector, superblock or
// partition table, random bytes behind). `megabytes` is the volume's size
// (for squashfs, that of the files it compresses). Builds once per folder
// and kind; throws std::runtime_error when a tool fails.
std::unique_ptr<VolumeImage> makeVolume(const std::string& kind, int megabytes,
                                        const std::filesystem::path& folder);
// The same with the files of `seed` rather than the tests' own: for a test
// of what only some content makes.
std::unique_ptr<VolumeImage> makeVolume(const std::string& kind, int megabytes,
                                        const std::filesystem::path& folder, std::uint64_t seed);
// Whether the tools for `kind` are installed.
bool canMake(const std::string& kind);

// What a striped member holds before its data: the metadata area.
enum class Prefix { Zeros, Noise };

// One member of a volume striped at a known layout, read straight from the
// volume in memory: member `index` of `count`, blocks of `blockSize` after
// `offset` bytes of prefix. The name is the one the detector sees.
class StripedMember : public MemberSource {
public:
    StripedMember(const VolumeImage& volume, std::size_t index, std::size_t count,
                  std::int64_t blockSize, std::int64_t offset, Prefix prefix, std::string name,
                  std::int64_t extraTail = 0);
    const std::string& name() const override { return m_name; }
    std::int64_t size() const override { return m_size; }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override;

private:
    const VolumeImage& m_volume;
    std::size_t m_index, m_count;
    std::int64_t m_blockSize, m_offset;
    Prefix m_prefix;
    std::string m_name;
    std::int64_t m_size;
};

// Byte `at` of member `index`'s metadata area of this kind.
std::uint8_t prefixByte(std::int64_t at, std::size_t index, Prefix prefix);

// A member image held in memory after `offset` bytes of metadata area.
class HeldMember : public MemberSource {
public:
    HeldMember(std::vector<std::uint8_t> data, std::size_t index, std::int64_t offset,
               Prefix prefix, std::string name);
    const std::string& name() const override { return m_name; }
    std::int64_t size() const override
    {
        return m_offset + static_cast<std::int64_t>(m_data.size());
    }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override;

private:
    std::vector<std::uint8_t> m_data;
    std::size_t m_index;
    std::int64_t m_offset;
    Prefix m_prefix;
    std::string m_name;
};

// A member whose bytes in [from, to) are another image's: it stopped being
// written while the array went on without it, or was overwritten there.
class OverwrittenMember : public MemberSource {
public:
    OverwrittenMember(const MemberSource& inner, const MemberSource& other, std::int64_t from,
                      std::int64_t to)
        : m_inner(inner), m_other(other), m_from(from), m_to(to)
    {
    }
    const std::string& name() const override { return m_inner.name(); }
    std::int64_t size() const override { return m_inner.size(); }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override;

private:
    const MemberSource& m_inner;
    const MemberSource& m_other;
    std::int64_t m_from, m_to;
};

// Writes `member` out in full to `path` (for the command-line tests).
void writeMember(const MemberSource& member, const std::filesystem::path& path);

// Writes the members of `volume` striped over `order.size()` members in
// blocks of `blockSize`, each behind `offset` zeros, into `folder` as
// memberN.img (N the member's place in the volume), in the order `order`
// lists them; their paths in that order.
std::vector<std::string> writeMembersInOrder(const VolumeImage& volume,
                                             const std::vector<std::size_t>& order,
                                             std::int64_t blockSize, std::int64_t offset,
                                             const std::filesystem::path& folder);

} // namespace quill::detect::test
