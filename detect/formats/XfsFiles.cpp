#include "detect/formats/XfsFiles.h"

#include <algorithm>

namespace quill::detect {
namespace {

// Files listed from the inodes read, files whose first bytes are looked at,
// and those checked whole: spread over the volume, so that they lie on
// every member. Only files up to FileBytes are listed.
constexpr std::size_t FilesListed = 65536;
constexpr std::size_t HeadsRead = 1024;
constexpr std::size_t FilesChecked = 256;
constexpr std::int64_t FileBytes = 65536;
constexpr std::int64_t FilesBytesRead = 4 << 20;
// A version 5 inode's core; the data fork follows it, in 16-byte extent
// records when the fork is in extents format.
constexpr std::size_t CoreBytes = 176;
constexpr std::size_t ExtentBytes = 16;

} // namespace

void noteXfsFile(Bytes inode, const XfsGeometry& g, std::int64_t volumeSize,
                 std::vector<FileExtents>& files)
{
    if (files.size() >= FilesListed || inode.size() < CoreBytes)
        return;
    // A regular file, its fork in extents format, its data not on a
    // realtime device.
    const std::uint16_t mode = be16(inode, 2);
    const std::int64_t size = static_cast<std::int64_t>(be64(inode, 56));
    if ((mode & 0xF000) != 0x8000 || inode[5] != 2 || (be16(inode, 90) & 1) != 0 || size <= 0 ||
        size > FileBytes)
        return;
    // The extent count: 64 bits at 24 with large extent counts (a flag of
    // the second flags word), else 32 bits at 76.
    const std::uint64_t count =
        (be64(inode, 120) & 0x10) != 0 ? be64(inode, 24) : std::uint64_t{be32(inode, 76)};
    // The data fork ends where the attribute fork starts (in 8-byte units
    // from the core's end), or with the inode.
    const std::size_t forkBytes =
        inode[82] != 0 ? std::size_t{inode[82]} * 8 : inode.size() - CoreBytes;
    if (count == 0 || count > forkBytes / ExtentBytes ||
        CoreBytes + count * ExtentBytes > inode.size())
        return;
    FileExtents file;
    std::int64_t covered = 0; // bytes of the file the extents so far hold
    const std::uint64_t agMask = (std::uint64_t{1} << g.agBlockLog) - 1;
    for (std::uint64_t k = 0; k < count && covered < size; ++k) {
        const std::size_t at = CoreBytes + static_cast<std::size_t>(k) * ExtentBytes;
        const std::uint64_t high = be64(inode, at);
        const std::uint64_t low = be64(inode, at + 8);
        // Flag (1 bit: unwritten), file offset (54), block (52), length
        // (21), in file system blocks. Unwritten extents read as zeros;
        // holes leave the file's bytes elsewhere.
        const std::uint64_t offset = (high & ~(std::uint64_t{1} << 63)) >> 9;
        const std::uint64_t block = ((high & 0x1FF) << 43) | (low >> 21);
        const std::uint64_t blocks = low & 0x1FFFFF;
        const std::uint64_t ag = block >> g.agBlockLog;
        const std::uint64_t agBlock = block & agMask;
        if ((high >> 63) != 0 || blocks == 0 ||
            offset != static_cast<std::uint64_t>(covered / g.blockSize) ||
            covered % g.blockSize != 0 || ag >= static_cast<std::uint64_t>(g.agCount) ||
            agBlock >= static_cast<std::uint64_t>(g.agBlocks) ||
            blocks > static_cast<std::uint64_t>(FileBytes))
            return;
        const std::int64_t position = positionOf(
            g.base, ag * static_cast<std::uint64_t>(g.agBlocks) + agBlock, g.blockSize, volumeSize);
        const std::int64_t length =
            std::min(size - covered, static_cast<std::int64_t>(blocks) * g.blockSize);
        if (position < 0 || length > volumeSize - position)
            return;
        file.push_back({position, length});
        covered += length;
    }
    if (covered == size)
        files.push_back(std::move(file));
}

void checkXfsFiles(Check& c, const std::vector<FileExtents>& files)
{
    // Only a file that opens as gzip data says what its bytes must be. The
    // files are taken from each member in turn: a member that holds only a
    // few small files among many elsewhere has them all looked at.
    std::vector<std::vector<const FileExtents*>> onMember(c.v.memberCount() + 1);
    for (const FileExtents& file : files) {
        const std::size_t member = c.v.memberAt(file.front().first);
        onMember[std::min(member, onMember.size() - 1)].push_back(&file);
    }
    std::vector<FileExtents> gzip;
    std::size_t heads = 0;
    for (std::size_t round = 0; heads < HeadsRead && gzip.size() < FilesChecked; ++round) {
        bool more = false;
        for (const auto& list : onMember) {
            if (round >= list.size() || heads >= HeadsRead || gzip.size() >= FilesChecked)
                continue;
            more = true;
            const FileExtents& file = *list[round];
            const auto& [at, length] = file.front();
            if (length < 3)
                continue;
            ++heads;
            const Buffer head = c.v.read(at, 3);
            if (head[0] == 0x1F && head[1] == 0x8B && head[2] == 8)
                gzip.push_back(file);
        }
        if (!more)
            break;
    }
    checkGzipFiles(c, gzip, FilesChecked, FilesBytesRead, "their XFS inodes' extents");
}

} // namespace quill::detect
