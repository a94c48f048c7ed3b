#include "detect/Format.h"

#include <algorithm>

namespace quill::detect {
namespace {

// The volume descriptors follow one another in 2 KiB sectors from 32 KiB
// on, the primary one first, up to a terminator.
constexpr std::int64_t DescriptorsAt = 32768;
constexpr std::int64_t SectorBytes = 2048;
constexpr int DescriptorsRead = 16;
// Path tables read whole up to this size; directories checked per tree.
constexpr std::uint32_t PathTableBytesRead = 65536;
constexpr int DirectoriesRead = 256;

bool isDescriptor(Bytes s)
{
    return hasText(s, 1, "CD001") && s[6] == 1;
}

// The fields a primary or supplementary descriptor records twice, in both
// byte orders, agree: a sector that only starts like one does not pass.
bool plausibleVolume(Bytes d)
{
    const std::uint16_t blockSize = le16(d, 128);
    return isDescriptor(d) && blockSize == be16(d, 130) && isPowerOfTwo(blockSize) &&
           blockSize >= 512 && blockSize <= SectorBytes && le32(d, 80) > 0 &&
           le32(d, 80) == be32(d, 84) && le32(d, 132) == be32(d, 136);
}

struct IsoCheck : Check {
    explicit IsoCheck(const Check& check) : Check(check) {}
    bool run(std::int64_t base);
    // The path tables and directories of the tree that descriptor `d`
    // describes.
    void checkTree(Bytes d);
    std::int64_t blockPosition(std::uint64_t block) const
    {
        return positionOf(base, block, blockSize, v.size());
    }

    std::int64_t base = 0;
    std::int64_t blockSize = SectorBytes;
    int directories = 0, goodDirectories = 0, tables = 0;
};

bool IsoCheck::run(std::int64_t at)
{
    base = at;
    const Buffer primary = v.read(base + DescriptorsAt, SectorBytes);
    if (primary[0] != 1 || !plausibleVolume(primary))
        return false;
    out.evidence.push_back("ISO 9660 primary volume descriptor at " +
                           v.placeText(base + DescriptorsAt));
    blockSize = le16(primary, 128);
    checkTree(primary);
    for (int k = 1; k < DescriptorsRead; ++k) {
        const std::int64_t position = base + DescriptorsAt + k * SectorBytes;
        const Buffer d = v.read(position, SectorBytes);
        if (!isDescriptor(d)) {
            bad();
            break;
        }
        good(position, SectorBytes);
        if (d[0] == 255)
            break;
        // A supplementary tree (Joliet's) is checked as the primary one.
        if (d[0] == 2 && plausibleVolume(d) && le16(d, 128) == blockSize)
            checkTree(d);
    }
    if (tables > 0)
        out.evidence.push_back(std::to_string(tables) +
                               " ISO 9660 path tables agree with their copy in the other byte "
                               "order");
    if (goodDirectories > 0)
        out.evidence.push_back(std::to_string(goodDirectories) +
                               " ISO 9660 directories where the path table puts them, each "
                               "naming its own extent");
    return true;
}

void IsoCheck::checkTree(Bytes d)
{
    const std::uint32_t size = le32(d, 132);
    const std::int64_t little = blockPosition(le32(d, 140));
    const std::int64_t big = blockPosition(be32(d, 148));
    if (size < 10 || size > PathTableBytesRead || little < 0 || big < 0)
        return;
    const Buffer l = v.read(little, size);
    const Buffer m = v.read(big, size);
    // The tables list the same directories, each number in its own order.
    bool agree = true;
    std::vector<std::uint32_t> extents;
    for (std::size_t i = 0; i + 8 <= size;) {
        const std::size_t nameLength = l[i];
        if (nameLength == 0 || i + 8 + nameLength > size)
            break;
        if (m[i] != nameLength || be32(m, i + 2) != le32(l, i + 2) ||
            be16(m, i + 6) != le16(l, i + 6) ||
            !std::equal(l.begin() + static_cast<std::ptrdiff_t>(i + 8),
                        l.begin() + static_cast<std::ptrdiff_t>(i + 8 + nameLength),
                        m.begin() + static_cast<std::ptrdiff_t>(i + 8))) {
            agree = false;
            break;
        }
        extents.push_back(le32(l, i + 2));
        i += 8 + nameLength + (nameLength & 1);
    }
    // The first entry is the root, which the descriptor records too.
    if (!agree || extents.empty() || extents.front() != le32(d, 156 + 2)) {
        bad();
        return;
    }
    good(little, size);
    good(big, size);
    tables += 2;
    // Each directory's first record, ".", gives its own extent, in both
    // byte orders; the second is "..".
    for (std::size_t k = 0; k < extents.size() && directories < DirectoriesRead; ++k) {
        const std::int64_t at = blockPosition(extents[k]);
        if (at < 0) {
            bad();
            continue;
        }
        ++directories;
        const Buffer dir = v.read(at, blockSize);
        const std::size_t next = dir[0];
        if (dir[0] >= 34 && le32(dir, 2) == extents[k] && be32(dir, 6) == extents[k] &&
            dir[32] == 1 && dir[33] == 0 && next + 34 <= dir.size() && dir[next + 32] == 1 &&
            dir[next + 33] == 1) {
            ++goodDirectories;
            good(at, blockSize);
        } else {
            bad();
        }
    }
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (s[0] == 1 && plausibleVolume(s))
        found.push_back({"ISO 9660 primary volume descriptor", DescriptorsAt, 4});
}

bool check(Check& c, std::int64_t base)
{
    return IsoCheck(c).run(base);
}

} // namespace

extern const Format Iso9660Format{"ISO 9660", false, anchors, check};

} // namespace quill::detect
