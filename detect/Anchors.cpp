#include "detect/Anchors.h"

#include "detect/Bytes.h"

#include <algorithm>

namespace quill::detect {
namespace {

bool isPowerOfTwo(std::uint64_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

bool hasBootSignature(Bytes s)
{
    return s[510] == 0x55 && s[511] == 0xAA;
}

bool plausibleBpb(Bytes s)
{
    const std::uint16_t bps = le16(s, 11);
    const std::uint8_t spc = s[13];
    return (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) && isPowerOfTwo(spc) &&
           (s[0] == 0xEB || s[0] == 0xE9);
}

bool isFatBoot(Bytes s)
{
    if (!hasBootSignature(s) || !plausibleBpb(s))
        return false;
    const std::uint16_t reserved = le16(s, 14);
    const std::uint8_t fats = s[16];
    const std::uint8_t media = s[21];
    const std::uint32_t total = le16(s, 19) != 0 ? le16(s, 19) : le32(s, 32);
    const std::uint32_t fatSize = le16(s, 22) != 0 ? le16(s, 22) : le32(s, 36);
    return reserved >= 1 && (fats == 1 || fats == 2) && (media == 0xF0 || media >= 0xF8) &&
           total > 0 && fatSize > 0 && static_cast<std::uint64_t>(fatSize) * fats < total;
}

bool isMbr(Bytes s)
{
    if (!hasBootSignature(s))
        return false;
    int used = 0;
    for (std::size_t entry = 0; entry < 4; ++entry) {
        const std::size_t at = 446 + entry * 16;
        const std::uint8_t status = s[at];
        const std::uint8_t type = s[at + 4];
        if (status != 0x00 && status != 0x80)
            return false;
        if (type == 0)
            continue;
        if (le32(s, at + 8) == 0 || le32(s, at + 12) == 0)
            return false;
        ++used;
    }
    return used > 0;
}

bool isExtSuperblockStart(Bytes s)
{
    if (le16(s, 56) != 0xEF53)
        return false;
    const std::uint32_t logBlock = le32(s, 24);
    const std::uint32_t blocksPerGroup = le32(s, 32);
    const std::uint32_t inodesPerGroup = le32(s, 40);
    return logBlock <= 6 && blocksPerGroup > 0 && blocksPerGroup <= (8u * (1024u << logBlock)) &&
           inodesPerGroup > 0 && le32(s, 0) > 0 && le32(s, 4) > 0 && le32(s, 76) <= 1 &&
           le16(s, 90) == 0;
}

} // namespace

std::vector<Anchor> anchorsInSector(Bytes s, std::size_t member, std::int64_t position)
{
    std::vector<Anchor> found;
    auto add = [&](const char* what, std::int64_t volumePosition, int strength) {
        found.push_back(Anchor{what, volumePosition, member, position, strength});
    };
    if (hasText(s, 3, "NTFS    ") && hasBootSignature(s) && plausibleBpb(s))
        add("NTFS boot sector", 0, 4);
    else if (hasText(s, 3, "EXFAT   ") && hasBootSignature(s) && allZero(s.subspan(11, 53)))
        add("exFAT boot sector", 0, 4);
    else if (isFatBoot(s))
        add(le16(s, 22) == 0 ? "FAT32 boot sector" : "FAT boot sector", 0, 3);
    else if (isMbr(s))
        add("MBR partition table", 0, 2);
    if (hasText(s, 0, "EFI PART") && le64(s, 24) == 1) {
        const std::uint32_t headerSize = le32(s, 12);
        if (headerSize >= 92 && headerSize <= 512) {
            std::vector<std::uint8_t> header(s.begin(), s.begin() + headerSize);
            std::fill_n(header.begin() + 16, 4, 0);
            if (crc32(header) == le32(s, 16))
                add("GPT header", 512, 5);
        }
    }
    if (isExtSuperblockStart(s))
        add("ext superblock", 1024, 4);
    if (hasText(s, 64, "_BHRfS_M") && le64(s, 48) == 65536)
        add("btrfs superblock", 65536, 5);
    if (hasText(s, 0, "XFSB") && isPowerOfTwo(be32(s, 4)) && be32(s, 4) >= 512 && be32(s, 88) > 0 &&
        be32(s, 84) > 0)
        add("XFS superblock", 0, 4);
    if (hasText(s, 0, "LUKS\xba\xbe"))
        add("LUKS header", 0, 4);
    return found;
}

std::vector<Anchor> findAnchors(const std::vector<const MemberSource*>& members,
                                const std::function<void(std::int64_t)>& progress)
{
    constexpr std::int64_t Chunk = 1 << 20;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(Chunk));
    std::vector<Anchor> anchors;
    std::int64_t scanned = 0;
    for (std::size_t m = 0; m < members.size(); ++m) {
        const std::int64_t limit = std::min(members[m]->size(), AnchorScanBytes);
        for (std::int64_t at = 0; at < limit; at += Chunk) {
            const std::int64_t data = members[m]->dataFrom(at) / 512 * 512;
            if (data >= std::min(at + Chunk, limit)) {
                // A hole: nothing to find; skip to the chunk that holds data.
                const std::int64_t next = std::min(limit, data / Chunk * Chunk);
                scanned += next - at;
                progress(scanned);
                if (next >= limit)
                    break;
                at = next - Chunk; // the loop steps on to `next`
                continue;
            }
            const std::int64_t length = std::min(Chunk, limit - at);
            members[m]->read(at, std::span(buffer).first(static_cast<std::size_t>(length)));
            for (std::int64_t sector = 0; sector + 512 <= length; sector += 512) {
                const Bytes s(buffer.data() + sector, 512);
                // Most sectors are skipped by a look at a handful of bytes.
                if (!(s[510] == 0x55 && s[511] == 0xAA) && !(s[56] == 0x53 && s[57] == 0xEF) &&
                    s[64] != '_' && s[0] != 'E' && s[0] != 'X' && s[0] != 'L')
                    continue;
                for (Anchor& anchor : anchorsInSector(s, m, at + sector))
                    anchors.push_back(std::move(anchor));
            }
            scanned += length;
            progress(scanned);
        }
    }
    return anchors;
}

} // namespace quill::detect
