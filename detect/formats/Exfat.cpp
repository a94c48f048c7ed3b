/*
 * Recognises an exFAT boot sector and tests the structures its fields lead to, so that a layout
 * which puts them elsewhere shows as mismatches. check() tests the signature and name before run()
 * uses any field; run() then goes through the boot region, its backup, the FAT and the root
 * directory. Each test reports through good() with the range it covered, or through bad(), and a
 * failed one does not stop those after it.
 */
#include "detect/Format.h"

namespace quill::detect {
namespace {

struct ExfatCheck : Check {
    bool run(std::int64_t base, Bytes boot);
};

// Rotates the sum right by one bit and adds the next byte, over the first 11 sectors, which the
// region must hold. A sum of 3 and a byte of 5 give 0x80000000 + 1 + 5 = 0x80000006.
std::uint32_t exfatBootChecksum(Bytes region, std::size_t bps)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 11 * bps; ++i) {
        if (i == 106 || i == 107 || i == 112)
            continue;
        sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + region[i];
    }
    return sum;
}

bool ExfatCheck::run(std::int64_t base, Bytes boot)
{
    const unsigned bpsShift = boot[108];
    const unsigned spcShift = boot[109];
    // Sectors run from 512 to 4096 bytes and clusters up to 32 MiB. The sector shift is tested
    // first because 25 - bpsShift is unsigned and would wrap for a large value.
    if (bpsShift < 9 || bpsShift > 12 || spcShift > 25 - bpsShift)
        return false;
    const std::int64_t bps = std::int64_t{1} << bpsShift;
    const std::int64_t clusterSize = bps << spcShift;
    out.evidence.push_back("exFAT boot sector at " + v.placeText(base));
    const Buffer region = v.read(base, 24 * bps);
    const std::uint32_t sum = exfatBootChecksum(region, static_cast<std::size_t>(bps));
    // Sector 11 is filled with copies of the checksum; the first and the last copy are compared.
    if (le32(region, static_cast<std::size_t>(11 * bps)) == sum &&
        le32(region, static_cast<std::size_t>(12 * bps - 4)) == sum) {
        good(base, 12 * bps);
        out.evidence.push_back("exFAT boot region checksum matches");
    } else {
        bad();
    }
    // The backup boot region repeats the main one, but for the fields the
    // checksum leaves out too: the volume flags and the share in use, which
    // change while the volume is mounted.
    bool same = true;
    for (std::int64_t i = 0; i < 12 * bps && same; ++i)
        same =
            i == 106 || i == 107 || i == 112 ||
            region[static_cast<std::size_t>(i)] == region[static_cast<std::size_t>(12 * bps + i)];
    if (same)
        good(base, 24 * bps);
    else
        bad();
    const std::int64_t fat = base + static_cast<std::int64_t>(le32(boot, 80)) * bps;
    if (le32(v.read(fat, 4), 0) == 0xFFFFFFF8u)
        good(fat, 4);
    else
        bad();
    const std::int64_t heap = base + static_cast<std::int64_t>(le32(boot, 88)) * bps;
    // Cluster numbers start at 2, so root cluster 5 with clusters of 32768 bytes lies 98304 bytes
    // into the heap.
    const std::int64_t root = heap + (static_cast<std::int64_t>(le32(boot, 96)) - 2) * clusterSize;
    // The FAT chain is not followed: at most the first cluster, and no more than 1 MiB of it, is
    // scanned.
    const Buffer dir = v.read(root, std::min<std::int64_t>(clusterSize, 1 << 20));
    int sets = 0;
    for (std::size_t at = 0; at + 32 <= dir.size(); at += 32) {
        const std::uint8_t type = dir[at];
        if (type == 0)
            break;
        if (type == 0x85) {
            // Byte 1 counts the entries that follow the first, so a value of 2 means three
            // entries, or 96 bytes.
            const std::size_t length = (std::size_t{dir[at + 1]} + 1) * 32;
            if (at + length > dir.size())
                break;
            // The same rotate and add in 16 bits; bytes 2 and 3 are left out because they hold the
            // stored result. The cast drops the carry that int arithmetic would keep.
            std::uint16_t check = 0;
            for (std::size_t i = 0; i < length; ++i)
                if (i != 2 && i != 3)
                    check = static_cast<std::uint16_t>(((check & 1) ? 0x8000 : 0) + (check >> 1) +
                                                       dir[at + i]);
            if (check == le16(dir, at + 2)) {
                good(root + static_cast<std::int64_t>(at), static_cast<std::int64_t>(length));
                ++sets;
            } else {
                bad();
            }
        } else if (type == 0x82) {
            const std::int64_t length = static_cast<std::int64_t>(le64(dir, at + 24));
            const std::int64_t table =
                heap + (static_cast<std::int64_t>(le32(dir, at + 20)) - 2) * clusterSize;
            // A length outside 1 byte to 1 MiB is passed over, counting neither for nor against
            // the layout.
            if (length > 0 && length <= (1 << 20)) {
                const Buffer t = v.read(table, length);
                std::uint32_t check = 0;
                for (const std::uint8_t byte : t)
                    check = ((check & 1) ? 0x80000000u : 0u) + (check >> 1) + byte;
                if (check == le32(dir, at + 4)) {
                    good(table, length);
                    out.evidence.push_back("exFAT up-case table checksum matches at " +
                                           v.placeText(table));
                } else {
                    bad();
                }
            }
        }
    }
    if (sets > 0)
        out.evidence.push_back(std::to_string(sets) +
                               " exFAT directory entry sets of the root match their checksums");
    return true;
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    // Bytes 11 to 63, where FAT and NTFS keep their parameters, must be zero in an exFAT boot
    // sector.
    if (hasText(s, 3, "EXFAT   ") && hasBootSignature(s) && allZero(s.subspan(11, 53)))
        found.push_back({"exFAT boot sector", 0, 4, true});
}

bool check(Check& c, std::int64_t base)
{
    const Buffer boot = c.v.read(base, 512);
    if (!hasBootSignature(boot) || !hasText(boot, 3, "EXFAT   "))
        return false;
    return ExfatCheck{c}.run(base, boot);
}

} // namespace

extern const Format ExfatFormat{"exFAT", false, anchors, check};

} // namespace quill::detect
