/*
 * Decodes raw ext superblocks, group descriptors, inodes and directory blocks, and tests whether
 * bytes fit such a structure. The functions share no state beyond their arguments. readGeometry
 * supplies what the others need: its seed starts both checksum tests, and its block range bounds
 * directoryStart. A block that directoryStart finds can then be tested with namesDirectory and
 * entryChain.
 */
#include "detect/formats/Ext.h"

#include <algorithm>

namespace quill::detect::ext {

bool readGeometry(Bytes sb, Geometry& g)
{
    // The limit of 6 caps blocks at 65536 bytes and bounds the shift below; a value of 2 gives
    // 4096.
    if (le16(sb, 56) != 0xEF53 || le32(sb, 24) > 6)
        return false;
    g.bs = std::int64_t{1024} << le32(sb, 24);
    g.bpg = le32(sb, 32);
    g.ipg = le32(sb, 40);
    g.firstData = le32(sb, 20);
    const std::uint32_t incompat = le32(sb, 96);
    const std::uint32_t roCompat = le32(sb, 100);
    g.is64 = (incompat & 0x80) != 0;
    g.flex = (incompat & 0x200) != 0;
    g.blocks = le32(sb, 4);
    if (g.is64)
        g.blocks |= static_cast<std::int64_t>(le32(sb, 0x150)) << 32;
    g.descSize = g.is64 && le16(sb, 254) >= 32 ? le16(sb, 254) : 32;
    // Revision 0 inodes are fixed at 128 bytes, so the size field counts from revision 1 on.
    g.inodeSize = le32(sb, 76) >= 1 ? le16(sb, 88) : 128;
    // The division below needs bpg above zero, and blocks beyond firstData make groups at least 1.
    if (g.bpg <= 0 || g.ipg <= 0 || g.blocks <= g.firstData || g.inodeSize < 128)
        return false;
    // Rounds up so a short last group counts: 20001 blocks, starting at 1, with 8192 per group
    // make 3.
    g.groups = (g.blocks - g.firstData + g.bpg - 1) / g.bpg;
    g.csum = (roCompat & 0x400) != 0;
    g.gdtCsum = g.csum || (roCompat & 0x10) != 0;
    // Without a stored seed, the checksums start from the CRC of the 16-byte UUID.
    g.seed = (incompat & 0x2000) ? le32(sb, 0x270) : crc32cRaw(~0u, sb.subspan(0x68, 16));
    return true;
}

// Hashes the number as little-endian bytes whatever the host's order, tying a checksum to its
// inode or group number.
std::uint32_t seeded(std::uint32_t seed, std::uint32_t number)
{
    std::uint8_t le4[4];
    for (int k = 0; k < 4; ++k)
        le4[k] = static_cast<std::uint8_t>(number >> (8 * k));
    return crc32cRaw(seed, Bytes(le4, 4));
}

// With sparse_super 1 group 1 and the powers of 3, 5 and 7, with
// sparse_super2 the two the superblock names, else every group (the first
// 64). Never walks the group count itself, which a damaged superblock can
// make anything.
std::vector<std::int64_t> backupGroups(Bytes sb, std::int64_t groups, bool sparse, bool sparse2)
{
    std::vector<std::int64_t> list;
    if (sparse2) {
        for (const std::int64_t g : {std::int64_t{le32(sb, 0x24C)}, std::int64_t{le32(sb, 0x250)}})
            if (g > 0 && g < groups)
                list.push_back(g);
    } else if (sparse) {
        if (groups > 1)
            list.push_back(1);
        for (const std::int64_t power : {3, 5, 7})
            for (std::int64_t g = power; g < groups; g *= power) {
                list.push_back(g);
                // Stops before g * power can overflow; that product would exceed groups anyway.
                // With 100 groups, 3 gives 3, 9, 27 and 81, then 81 > 33 ends it.
                if (g > groups / power)
                    break;
            }
    } else {
        for (std::int64_t g = 1; g < groups && g <= 64; ++g)
            list.push_back(g);
    }
    // The powers come out interleaved, and sparse_super2 may name one group twice.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// Pass the whole inode, since the hash runs to the end of raw. The checksum's own fields are
// hashed as zeros.
bool inodeMatches(Bytes raw, std::int64_t number, std::uint32_t seed)
{
    std::uint32_t c = seeded(seed, static_cast<std::uint32_t>(number));
    c = crc32cRaw(c, raw.subspan(0x64, 4));
    const std::uint8_t zero[2] = {0, 0};
    c = crc32cRaw(c, raw.first(0x7C));
    c = crc32cRaw(c, Bytes(zero, 2));
    c = crc32cRaw(c, raw.subspan(0x7E, 2));
    bool wide = false;
    if (raw.size() > 128) {
        c = crc32cRaw(c, raw.subspan(128, 2));
        // The upper checksum half at 0x82 exists only if the extra area covers its 4 bytes;
        // otherwise those bytes are hashed as plain data and 16 bits are compared.
        wide = le16(raw, 128) >= 4;
        std::size_t at = 0x82;
        if (wide) {
            c = crc32cRaw(c, Bytes(zero, 2));
            at += 2;
        }
        c = crc32cRaw(c, raw.subspan(at));
    }
    const std::uint32_t stored =
        wide ? (le16(raw, 0x7C) | (std::uint32_t{le16(raw, 0x82)} << 16)) : le16(raw, 0x7C);
    return wide ? c == stored : (c & 0xFFFF) == stored;
}

// The span's length must be the descriptor size: bytes past 0x20 are hashed too.
bool descriptorMatches(Bytes d, std::int64_t g, std::uint32_t seed)
{
    std::uint32_t c = seeded(seed, static_cast<std::uint32_t>(g));
    c = crc32cRaw(c, d.first(0x1E));
    const std::uint8_t zero[2] = {0, 0};
    c = crc32cRaw(c, Bytes(zero, 2));
    if (d.size() > 0x20)
        c = crc32cRaw(c, d.subspan(0x20));
    return (c & 0xFFFF) == le16(d, 0x1E);
}

// Returns where the last entry's name ends, or 0 for a broken chain. In a 1024-byte block with "."
// of length 12 and ".." of length 1012, that is 12 + 8 + 2 = 22.
std::int64_t entryChain(Bytes block, std::uint32_t inodes)
{
    std::size_t at = 0, reach = 0;
    while (at < block.size()) {
        if (block.size() - at < 8)
            return 0;
        const std::size_t length = le16(block, at + 4);
        const std::size_t nameLength = block[at + 6];
        // A length of at least 8 keeps the walk advancing; an empty name is accepted only for
        // inode 0, an unused entry.
        if (length < 8 || length % 4 != 0 || length > block.size() - at ||
            8 + nameLength > length || le32(block, at) > inodes ||
            (le32(block, at) != 0 && nameLength == 0))
            return 0;
        reach = at + 8 + nameLength;
        at += length;
    }
    return static_cast<std::int64_t>(reach);
}

std::int64_t directoryStart(Bytes raw, std::int64_t firstData, std::int64_t blocks)
{
    const std::uint32_t flags = le32(raw, 0x20);
    // A live directory (links for "." and its parent's entry, never
    // deleted) whose entries are in blocks, not inline.
    if ((le16(raw, 0) & 0xF000) != 0x4000 || le16(raw, 0x1A) < 2 || le32(raw, 0x14) != 0 ||
        (flags & 0x10000000) != 0)
        return -1;
    std::int64_t first = le32(raw, 0x28);
    if (flags & 0x80000) {
        // Extents: the tree's root must be a leaf starting at the
        // directory's block 0.
        if (le16(raw, 0x28) != 0xF30A || le16(raw, 0x2A) == 0 || le16(raw, 0x2E) != 0 ||
            le32(raw, 0x34) != 0)
            return -1;
        first = (static_cast<std::int64_t>(le16(raw, 0x3A)) << 32) | le32(raw, 0x3C);
    }
    return first > firstData && first < blocks ? first : -1;
}

bool namesDirectory(Bytes e, std::int64_t number)
{
    // The ".." entry starts at 12, so its name length is at 18; its parent inode is not compared.
    return e.size() >= 24 && le32(e, 0) == static_cast<std::uint32_t>(number) && le16(e, 4) == 12 &&
           e[6] == 1 && e[8] == '.' && e[18] == 2 && e[20] == '.' && e[21] == '.';
}

bool isSuperblockStart(Bytes s)
{
    if (le16(s, 56) != 0xEF53)
        return false;
    const std::uint32_t logBlock = le32(s, 24);
    const std::uint32_t blocksPerGroup = le32(s, 32);
    const std::uint32_t inodesPerGroup = le32(s, 40);
    // One bitmap block has 8 bits per byte, so 4096-byte blocks allow 32768 per group. Testing
    // logBlock first bounds the shift.
    return logBlock <= 6 && blocksPerGroup > 0 && blocksPerGroup <= (8u * (1024u << logBlock)) &&
           inodesPerGroup > 0 && le32(s, 0) > 0 && le32(s, 4) > 0 && le32(s, 76) <= 1 &&
           le16(s, 90) == 0;
}

} // namespace quill::detect::ext
