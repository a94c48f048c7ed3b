/*
 * Recognises XFS volumes by their superblock and tests whether the allocation group headers lie
 * where it puts them. `check` tests the signature, then `run` takes the geometry from the
 * big-endian fields and visits up to 32 groups. Misplaced headers count as bad but do not make
 * `run` return false.
 */
#include "detect/Format.h"

#include <algorithm>

namespace quill::detect {
namespace {

struct XfsCheck : Check {
    bool run(std::int64_t base, Bytes sb);
};

bool XfsCheck::run(std::int64_t base, Bytes sb)
{
    const std::int64_t bs = be32(sb, 4);
    const std::int64_t agBlocks = be32(sb, 84);
    const std::int64_t agCount = be32(sb, 88);
    const std::int64_t sectSize = be16(sb, 102);
    if (bs < 512 || bs > 65536 || agBlocks <= 0 || agCount <= 0 || sectSize < 512)
        return false;
    out.evidence.push_back("XFS superblock at " + v.placeText(base));
    int found = 0;
    for (std::int64_t ag = 0; ag < std::min<std::int64_t>(agCount, 32); ++ag) {
        // With 1000 blocks to a group, group 2 starts at block 2000. Starts ascend, so the first
        // group past the end stops the loop.
        const std::int64_t start =
            positionOf(base, static_cast<std::uint64_t>(ag * agBlocks), bs, v.size());
        if (start < 0 || start + 3 * sectSize > v.size())
            break;
        const Buffer head = v.read(start, 3 * sectSize);
        // Group 0 holds the superblock already read. In later copies the 16 bytes at 32, the
        // volume's UUID, must agree with it, which rules out leftovers of another XFS.
        if (ag > 0) {
            if (hasText(head, 0, "XFSB") &&
                std::equal(sb.begin() + 32, sb.begin() + 48, head.begin() + 32))
                good(start, sectSize);
            else
                bad();
        }
        const std::size_t agf = static_cast<std::size_t>(sectSize);
        // The second and third sectors of a group hold its AGF and AGI, both with the group number
        // at offset 8.
        if (hasText(head, agf, "XAGF") && be32(head, agf + 8) == ag) {
            good(start + sectSize, sectSize);
            ++found;
        } else {
            bad();
        }
        if (hasText(head, 2 * agf, "XAGI") && be32(head, 2 * agf + 8) == ag)
            good(start + 2 * sectSize, sectSize);
        else
            bad();
    }
    if (found > 0)
        out.evidence.push_back(std::to_string(found) +
                               " XFS allocation group headers in place, each naming its group");
    return true;
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (hasText(s, 0, "XFSB") && isPowerOfTwo(be32(s, 4)) && be32(s, 4) >= 512 && be32(s, 88) > 0 &&
        be32(s, 84) > 0)
        found.push_back({"XFS superblock", 0, 4});
}

bool check(Check& c, std::int64_t base)
{
    const Buffer sb = c.v.read(base, 512);
    if (!hasText(sb, 0, "XFSB"))
        return false;
    return XfsCheck{c}.run(base, sb);
}

} // namespace

extern const Format XfsFormat{"XFS", false, anchors, check};

} // namespace quill::detect
