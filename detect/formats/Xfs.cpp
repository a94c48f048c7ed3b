#include "detect/formats/XfsFiles.h"

#include <algorithm>

namespace quill::detect {
namespace {

struct XfsCheck : Check {
    explicit XfsCheck(const Check& check) : Check(check) {}
    bool run(std::int64_t base, Bytes sb);
    void checkInodes();
    void checkLog();

    std::int64_t base = 0, bs = 0, agBlocks = 0, agCount = 0, sectSize = 0;
    Buffer sb;
    std::vector<FileExtents> files;
};

// Short-form btree blocks of version 5 file systems: magic, level, record
// count, siblings, the block's own address in 512-byte units, log sequence
// number, UUID, owning group, checksum.
constexpr std::size_t BtreeHeader = 56;
// Bounds on the walk: inode btree blocks visited, inode bytes read.
constexpr int MaxBtreeBlocks = 256;
constexpr std::int64_t InodeBudget = 4 << 20;
// What of a version 5 inode is checked: its core up to its own number.
constexpr std::int64_t InodeHead = 160;
// Log records: a header sector (magic, cycle, version, data length, the
// record's own log sequence number, checksum at 32, the log buffer size at
// 320, UUID at 304), then the data. The checksum covers the header's first
// 328 bytes and the data as they lie on the disk.
constexpr std::uint32_t LogMagic = 0xFEEDBABE;
constexpr std::size_t LogHeaderChecked = 328;
// Bounds on the log read per candidate, in windows of one read each.
constexpr std::int64_t LogBytes = 4 << 20;
constexpr std::int64_t LogWindow = 1 << 20;
// The order search runs at block sizes up to an inode chunk's 64 inodes of
// 512 bytes: with larger blocks a chunk lies on one or two places.
constexpr std::int64_t MaxOrderBlock = 32768;

bool XfsCheck::run(std::int64_t at, Bytes superblock)
{
    base = at;
    sb.assign(superblock.begin(), superblock.end());
    bs = be32(sb, 4);
    agBlocks = be32(sb, 84);
    agCount = be32(sb, 88);
    sectSize = be16(sb, 102);
    if (bs < 512 || bs > 65536 || agBlocks <= 0 || agCount <= 0 || sectSize < 512)
        return false;
    out.evidence.push_back("XFS superblock at " + v.placeText(base));
    int found = 0;
    for (std::int64_t ag = 0; ag < std::min<std::int64_t>(agCount, 32); ++ag) {
        const std::int64_t start =
            positionOf(base, static_cast<std::uint64_t>(ag * agBlocks), bs, v.size());
        if (start < 0 || start + 3 * sectSize > v.size())
            break;
        const Buffer head = v.read(start, 3 * sectSize);
        if (ag > 0) {
            if (hasText(head, 0, "XFSB") &&
                std::equal(sb.begin() + 32, sb.begin() + 48, head.begin() + 32))
                good(start, sectSize);
            else
                bad();
        }
        const std::size_t agf = static_cast<std::size_t>(sectSize);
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
    checkInodes();
    checkXfsFiles(*this, files);
    checkLog();
    return true;
}

// The internal log is written in records one after another, each naming
// its own place in the log and checked by its checksum over all its bytes:
// records of 32 KiB lie across the boundaries of the blocks the log spans,
// where the inodes and headers lie whole in one block. The log is read
// from its start in a few large windows, and each sector that opens with a
// record header is checked; a record that names another place or fails its
// checksum is out of place. A window whose records mostly do not check out
// is the last read. Records whose data need more than the header
// sector (log buffers over 32 KiB) or wrap past the log's end are left out.
void XfsCheck::checkLog()
{
    const std::uint64_t logStart = be64(sb, 48);
    const std::int64_t logBlocks = be32(sb, 96);
    const int agBlockLog = sb[124];
    if ((be16(sb, 100) & 0xF) != 5 || logStart == 0 || logBlocks <= 0 || agBlockLog <= 0 ||
        agBlockLog > 31)
        return;
    const std::uint64_t logAg = logStart >> agBlockLog;
    const std::uint64_t logAgBlock = logStart & ((std::uint64_t{1} << agBlockLog) - 1);
    if (logAg >= static_cast<std::uint64_t>(agCount) ||
        logAgBlock >= static_cast<std::uint64_t>(agBlocks))
        return;
    const std::int64_t at =
        positionOf(base, logAg * static_cast<std::uint64_t>(agBlocks) + logAgBlock, bs, v.size());
    if (at < 0 || logBlocks > (v.size() - at) / bs)
        return;
    const std::int64_t logLength = logBlocks * bs;
    int goodRecords = 0, badRecords = 0;
    std::int64_t from = 0; // bytes into the log
    while (from < std::min(logLength, LogBytes)) {
        const std::int64_t length = std::min({LogWindow, logLength - from, LogBytes - from});
        const Buffer window = v.read(at + from, length);
        const auto size = static_cast<std::int64_t>(window.size());
        std::int64_t next = from + length;
        const int goodBefore = goodRecords, badBefore = badRecords;
        for (std::int64_t i = 0; i + 512 <= size;) {
            const Bytes header = Bytes(window).subspan(static_cast<std::size_t>(i), 512);
            if (be32(header, 0) != LogMagic) {
                i += 512;
                continue;
            }
            const std::int64_t dataLength = be32(header, 12);
            const std::int64_t bufferSize = be32(header, 320);
            const std::int64_t recordLength = 512 + (dataLength + 511) / 512 * 512;
            if (dataLength <= 0 || dataLength > bufferSize || bufferSize > 32768 ||
                from + i + recordLength > logLength) {
                i += 512;
                continue;
            }
            if (i + recordLength > size) {
                // Read again from this record on, unless it is the window's
                // first: a record is far shorter than a window.
                if (i > 0)
                    next = from + i;
                break;
            }
            const std::uint32_t stored = le32(header, 32);
            if (stored == 0) {
                // Written without a checksum (as mkfs writes its first).
                i += recordLength;
                continue;
            }
            std::uint32_t crc = crc32cRaw(~0u, header.first(32));
            const std::uint8_t zero[4] = {0, 0, 0, 0};
            crc = crc32cRaw(crc, Bytes(zero, 4));
            crc = crc32cRaw(crc, header.subspan(36, LogHeaderChecked - 36));
            crc = crc32cRaw(crc, Bytes(window).subspan(static_cast<std::size_t>(i + 512),
                                                       static_cast<std::size_t>(dataLength)));
            const std::uint64_t lsn = be64(header, 16);
            if (~crc == stored && (lsn >> 32) == be32(header, 4) &&
                static_cast<std::int64_t>(lsn & 0xFFFFFFFF) == (from + i) / 512 &&
                std::equal(sb.begin() + 32, sb.begin() + 48, header.begin() + 304)) {
                good(at + from + i, recordLength);
                ++goodRecords;
                i += recordLength;
            } else {
                bad();
                ++badRecords;
                i += 512;
            }
        }
        // The next window only after one whose records mostly check out:
        // past the records written, or under another layout, the rest of
        // the log is not read.
        if (goodRecords - goodBefore <= badRecords - badBefore)
            break;
        from = next;
    }
    if (goodRecords > 0)
        out.evidence.push_back(std::to_string(goodRecords) +
                               " XFS log records in place, each naming its own place in the log "
                               "under its checksum");
    if (badRecords > 0)
        out.problems.push_back(std::to_string(badRecords) +
                               " XFS log records are not where they name or fail their checksum");
}

// Version 5 inodes carry their own number, and the inode btree of each
// group (rooted in its AGI) says where the chunks of 64 lie: they follow the
// files all over the volume. The btree blocks record their own address.
void XfsCheck::checkInodes()
{
    const std::int64_t inodeSize = be16(sb, 104);
    const std::int64_t perBlock = be16(sb, 106);
    const int perBlockLog = sb[123];
    const int agBlockLog = sb[124];
    if ((be16(sb, 100) & 0xF) != 5 || inodeSize < 256 || inodeSize > 2048 ||
        !isPowerOfTwo(static_cast<std::uint64_t>(inodeSize)) || perBlock != bs / inodeSize ||
        perBlockLog > 8 || (std::int64_t{1} << perBlockLog) != perBlock || agBlockLog <= 0 ||
        agBlockLog > 31 || agBlockLog + perBlockLog > 32)
        return;
    const XfsGeometry geometry{base, bs, agBlocks, agCount, agBlockLog};
    int blocksSeen = 0, goodBlocks = 0, goodInodes = 0, badInodes = 0;
    std::int64_t budget = InodeBudget;
    RunsByMember runs;
    for (std::int64_t ag = 0; ag < std::min<std::int64_t>(agCount, 32) && budget > 0; ++ag) {
        const std::int64_t agStart =
            positionOf(base, static_cast<std::uint64_t>(ag * agBlocks), bs, v.size());
        if (agStart < 0 || agStart + 3 * sectSize > v.size())
            break;
        const Buffer agi = v.read(agStart + 2 * sectSize, 512);
        if (!hasText(agi, 0, "XAGI") || be32(agi, 8) != ag)
            continue;
        const std::int64_t levels = be32(agi, 24);
        if (levels < 1 || levels > 4)
            continue;
        std::vector<std::pair<std::int64_t, std::int64_t>> pending{{be32(agi, 20), levels - 1}};
        while (!pending.empty() && blocksSeen < MaxBtreeBlocks && budget > 0) {
            const auto [agBlock, level] = pending.back();
            pending.pop_back();
            if (agBlock <= 0 || agBlock >= agBlocks)
                continue;
            const std::int64_t at =
                positionOf(agStart, static_cast<std::uint64_t>(agBlock), bs, v.size());
            if (at < 0 || at + bs > v.size())
                continue;
            ++blocksSeen;
            const Buffer block = v.read(at, bs);
            const auto address = static_cast<std::uint64_t>((at - base) / 512);
            if (!hasText(block, 0, "IAB3") || be16(block, 4) != level ||
                be64(block, 16) != address || be32(block, 48) != ag) {
                bad();
                continue;
            }
            good(at, BtreeHeader);
            ++goodBlocks;
            const std::int64_t records = be16(block, 6);
            if (level > 0) {
                const std::int64_t most = (bs - static_cast<std::int64_t>(BtreeHeader)) / 8;
                for (std::int64_t r = 0; r < std::min(records, most); ++r)
                    pending.emplace_back(
                        be32(block, BtreeHeader + static_cast<std::size_t>((most + r) * 4)),
                        level - 1);
                continue;
            }
            const std::int64_t most = (bs - static_cast<std::int64_t>(BtreeHeader)) / 16;
            for (std::int64_t r = 0; r < std::min(records, most) && budget > 0; ++r) {
                const std::size_t rec = BtreeHeader + static_cast<std::size_t>(r * 16);
                const std::int64_t first = be32(block, rec);
                const std::uint16_t holes = be16(block, rec + 4);
                const std::uint64_t free = be64(block, rec + 8);
                // The chunk's inodes in use, then their heads checked from
                // one read: an inode's place is the group's start plus its
                // number times the inode size, so the 64 of a chunk lie one
                // after another and each read here would cost a request.
                std::vector<std::pair<std::int64_t, std::int64_t>> inUse; // number, place
                for (std::int64_t i = 0; i < 64 && budget > 0; ++i) {
                    // Holes of sparse chunks were never written; free inodes
                    // may be as old as the chunk.
                    if ((holes >> (i / 4)) & 1 || (free >> i) & 1)
                        continue;
                    const std::int64_t agIno = first + i;
                    const std::int64_t inBlock = agIno >> perBlockLog;
                    if (inBlock <= 0 || inBlock >= agBlocks)
                        continue;
                    const std::int64_t blockAt =
                        positionOf(agStart, static_cast<std::uint64_t>(inBlock), bs, v.size());
                    const std::int64_t position =
                        blockAt < 0 ? -1 : blockAt + (agIno & (perBlock - 1)) * inodeSize;
                    if (position < 0 || position + InodeHead > v.size())
                        continue;
                    budget -= InodeHead;
                    inUse.emplace_back(agIno, position);
                }
                if (inUse.empty())
                    continue;
                // Whole inodes: their data forks list the files' extents.
                const std::int64_t from = inUse.front().second;
                const Buffer chunk = v.read(from, inUse.back().second + inodeSize - from);
                for (const auto& [agIno, position] : inUse) {
                    const Bytes inode =
                        Bytes(chunk).subspan(static_cast<std::size_t>(position - from),
                                             static_cast<std::size_t>(inodeSize));
                    const std::uint64_t number =
                        (static_cast<std::uint64_t>(ag) << (agBlockLog + perBlockLog)) |
                        static_cast<std::uint64_t>(agIno);
                    if (be16(inode, 0) == 0x494E && inode[4] == 3 && be64(inode, 152) == number) {
                        good(position, InodeHead);
                        noteXfsFile(inode, geometry, v.size(), files);
                        runs.add(static_cast<std::int64_t>(number), v.memberAt(position));
                        ++goodInodes;
                    } else {
                        bad();
                        ++badInodes;
                    }
                }
            }
        }
    }
    if (goodBlocks > 0)
        out.evidence.push_back(std::to_string(goodBlocks) +
                               " XFS inode btree blocks in place, each recording its address");
    if (goodInodes > 0) {
        out.evidence.push_back(std::to_string(goodInodes) +
                               " XFS inodes in place, each naming its own number");
        if (const std::string text = runs.text(v, "XFS inodes"); !text.empty())
            out.evidence.push_back(text);
    }
    if (badInodes > 0)
        out.problems.push_back(std::to_string(badInodes) +
                               " XFS inodes are not where the inode btree puts them");
}

// A version 5 inode as it lies at its place: magic, version, its own number
// and its checksum over the whole inode (stored at 100, inverted).
bool inodeFits(Bytes inode, std::uint64_t number)
{
    if (inode.size() < 512 || be16(inode, 0) != 0x494E || inode[4] != 3 ||
        be64(inode, 152) != number)
        return false;
    std::uint32_t crc = crc32cRaw(~0u, inode.first(100));
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    crc = crc32cRaw(crc, Bytes(zero, 4));
    crc = crc32cRaw(crc, inode.subspan(104));
    return ~crc == le32(inode, 100);
}

// The order that the root directory's inode chunk leads to. Every inode of
// a chunk of 64 was written when the chunk was made, each with its own
// number under its checksum, one after another: with blocks no larger than
// the chunk it spans several places of the order, and at each place not
// held yet the one member whose bytes there are those inodes is put. The
// members' rows the chunk covers are read once from each member.
void orders(const StripeFrame& f, std::vector<std::vector<std::size_t>>& found)
{
    const std::size_t n = f.members.size();
    if (n < 2 || f.blockSize > MaxOrderBlock || f.base % 512 != 0)
        return;
    const auto b = static_cast<std::uint64_t>(f.blockSize);
    const StripePlaces places(f);
    const std::uint64_t rows = places.rows();
    if (rows == 0)
        return;
    auto place = [&](std::uint64_t at, std::size_t& slot, std::int64_t& position) {
        return places.place(at, slot, position);
    };
    const auto base = static_cast<std::uint64_t>(f.base);
    std::size_t slot = 0;
    std::int64_t position = 0;
    if (!place(base, slot, position) || slot != f.slot || 512 > f.readBudget)
        return;
    Buffer sb(512);
    f.readBudget -= 512;
    f.members[f.member]->read(position, sb);
    const std::int64_t bs = be32(sb, 4);
    const std::int64_t agBlocks = be32(sb, 84);
    const std::int64_t inodeSize = be16(sb, 104);
    const int perBlockLog = sb[123];
    const int agBlockLog = sb[124];
    if (!hasText(sb, 0, "XFSB") || (be16(sb, 100) & 0xF) != 5 || bs < 512 || bs > 65536 ||
        agBlocks <= 0 || inodeSize < 512 || inodeSize > 2048 ||
        !isPowerOfTwo(static_cast<std::uint64_t>(inodeSize)) || inodeSize > f.blockSize ||
        perBlockLog > 8 || (inodeSize << perBlockLog) != bs || agBlockLog <= 0 || agBlockLog > 31 ||
        agBlockLog + perBlockLog > 32)
        return;
    const std::uint64_t root = be64(sb, 56);
    const int inodeLog = agBlockLog + perBlockLog;
    const std::uint64_t ag = root >> inodeLog;
    const std::uint64_t firstAgIno =
        (root & ((std::uint64_t{1} << inodeLog) - 1)) & ~std::uint64_t{63};
    if (ag > (std::uint64_t{1} << 32) ||
        (firstAgIno >> perBlockLog) >= static_cast<std::uint64_t>(agBlocks))
        return;
    const auto volumeSize = static_cast<std::int64_t>(rows * n * b);
    const std::int64_t blockAt =
        positionOf(f.base, ag * static_cast<std::uint64_t>(agBlocks) + (firstAgIno >> perBlockLog),
                   bs, volumeSize);
    const auto chunkBytes = static_cast<std::uint64_t>(64 * inodeSize);
    if (blockAt < 0)
        return;
    const std::uint64_t chunkAt = static_cast<std::uint64_t>(blockAt) +
                                  (firstAgIno & ((std::uint64_t{1} << perBlockLog) - 1)) *
                                      static_cast<std::uint64_t>(inodeSize);
    std::size_t lastSlot = 0;
    std::int64_t from = 0, to = 0;
    if (!place(chunkAt, slot, from) || !place(chunkAt + chunkBytes - 1, lastSlot, to))
        return;
    // The rows the chunk covers: the same span of every member.
    from -= static_cast<std::int64_t>(chunkAt % b);
    to = to - static_cast<std::int64_t>((chunkAt + chunkBytes - 1) % b) + f.blockSize;
    if (to - from > f.readBudget / static_cast<std::int64_t>(n))
        return;
    std::vector<Buffer> spans(n);
    for (std::size_t m = 0; m < n; ++m) {
        spans[m].resize(static_cast<std::size_t>(to - from));
        f.members[m]->read(from, spans[m]);
        f.readBudget -= to - from;
    }
    // Per place of the order: the inodes of the chunk on it.
    std::vector<std::vector<std::pair<std::uint64_t, std::int64_t>>> onSlot(n);
    for (std::uint64_t i = 0; i < 64; ++i) {
        const std::uint64_t at = chunkAt + i * static_cast<std::uint64_t>(inodeSize);
        // Inodes across block boundaries (a volume starting off the inode
        // size) lead to no order.
        if (!place(at, slot, position) || at % b + static_cast<std::uint64_t>(inodeSize) > b ||
            position - from + inodeSize > to - from)
            return;
        onSlot[slot].emplace_back((ag << inodeLog) | (firstAgIno + i), position - from);
    }
    auto fits = [&](std::size_t member, std::size_t k) {
        for (const auto& [number, within] : onSlot[k])
            if (!inodeFits(Bytes(spans[member])
                               .subspan(static_cast<std::size_t>(within),
                                        static_cast<std::size_t>(inodeSize)),
                           number))
                return false;
        return true;
    };
    PartialOrder placed(f);
    std::vector<std::size_t>& order = placed.order;
    if (!onSlot[f.slot].empty() && !fits(f.member, f.slot))
        return;
    for (std::size_t k = 0; k < n; ++k) {
        if (order[k] != n || onSlot[k].empty())
            continue;
        std::size_t match = n, matches = 0;
        for (std::size_t m = 0; m < n; ++m)
            if (!placed.used[m] && fits(m, k)) {
                match = m;
                ++matches;
            }
        if (matches != 1)
            continue;
        placed.put(k, match);
    }
    placed.proposeTo(found);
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
    return XfsCheck(c).run(base, sb);
}

} // namespace

extern const Format XfsFormat{"XFS", false, anchors, check, orders};

} // namespace quill::detect
