#include "detect/Format.h"

#include <algorithm>

namespace quill::detect {
namespace {

using Partitions = std::vector<std::pair<std::int64_t, std::string>>;

// The sector size of disks that are not of 512-byte sectors: a GPT's LBAs
// count in it, and its header lies at byte 4096.
constexpr std::int64_t LargeSector = 4096;

// Whether MBR `s` holds a GPT's protective entry (type 0xEE).
bool protectiveMbr(Bytes s)
{
    for (std::size_t k = 0; k < 4; ++k)
        if (s[446 + k * 16 + 4] == 0xEE)
            return true;
    return false;
}

struct PartitionCheck : Check {
    bool run();
    // The partitions of a GPT whose header `h` (at LBA 1 of `sector`
    // bytes) checks out; false when not.
    bool readGpt(Bytes h, std::int64_t sector, Partitions& partitions);
};

bool PartitionCheck::readGpt(Bytes h, std::int64_t sector, Partitions& partitions)
{
    const std::uint32_t size = le32(h, 12);
    if (size < 92 || size > 512)
        return false;
    Buffer copy(h.begin(), h.begin() + size);
    std::fill_n(copy.begin() + 16, 4, 0);
    if (crc32(copy) != le32(h, 16)) {
        bad();
        return false;
    }
    good(sector, size);
    out.evidence.push_back("GPT header at " + v.placeText(sector) + ", checksum matches" +
                           (sector == 512 ? "" : " (" + std::to_string(sector) + "-byte sectors)"));
    const std::int64_t entries = positionOf(0, le64(h, 72), sector, v.size());
    const std::int64_t count = le32(h, 80);
    const std::int64_t entrySize = le32(h, 84);
    if (entries > 0 && entrySize >= 128 && entrySize <= 4096 && count <= (1 << 20) / entrySize) {
        const Buffer array = v.read(entries, count * entrySize);
        if (crc32(array) == le32(h, 88)) {
            good(entries, count * entrySize);
            out.evidence.push_back("GPT partition entries at " + v.placeText(entries) +
                                   ", checksum matches");
            for (std::int64_t i = 0; i < count && partitions.size() < 8; ++i) {
                const Bytes e = Bytes(array).subspan(static_cast<std::size_t>(i * entrySize),
                                                     static_cast<std::size_t>(entrySize));
                if (!allZero(e.first(16)))
                    partitions.emplace_back(positionOf(0, le64(e, 32), sector, v.size()),
                                            "partition " + std::to_string(i + 1));
            }
        } else {
            bad();
        }
    }
    const std::int64_t backup = positionOf(0, le64(h, 32), sector, v.size());
    if (backup > 0 && backup + 512 <= v.size()) {
        const Buffer b = v.read(backup, 512);
        Buffer bcopy(b.begin(), b.begin() + size);
        std::fill_n(bcopy.begin() + 16, 4, 0);
        if (hasText(b, 0, "EFI PART") && crc32(bcopy) == le32(b, 16)) {
            good(backup, size);
            out.evidence.push_back("backup GPT header at " + v.placeText(backup));
        }
    }
    return true;
}

bool PartitionCheck::run()
{
    const Buffer head = v.read(0, 1024);
    const Bytes mbr(head.data(), 512);
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return false;
    Partitions partitions;
    bool table = false;
    // A disk of 4096-byte sectors has its GPT header at byte 4096, behind
    // the same protective MBR.
    const Buffer large =
        hasText(head, 512, "EFI PART") || !protectiveMbr(mbr) ? Buffer() : v.read(LargeSector, 512);
    if (hasText(head, 512, "EFI PART") || hasText(large, 0, "EFI PART")) {
        const bool small = large.empty();
        if (!readGpt(small ? Bytes(head).subspan(512, 512) : Bytes(large),
                     small ? 512 : LargeSector, partitions))
            return false;
        table = true;
    } else {
        // An MBR, unless this is a file system's boot sector.
        if (le16(mbr, 11) >= 512 && (mbr[0] == 0xEB || mbr[0] == 0xE9) && mbr[13] != 0)
            return false;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t at = 446 + k * 16;
            const std::uint8_t type = mbr[at + 4];
            if (mbr[at] != 0 && mbr[at] != 0x80)
                return false;
            if (type == 0 || type == 0x05 || type == 0x0F || type == 0x85)
                continue;
            partitions.emplace_back(static_cast<std::int64_t>(le32(mbr, at + 8)) * 512,
                                    "partition " + std::to_string(k + 1));
        }
        if (partitions.empty())
            return false;
        out.evidence.push_back("MBR partition table at " + v.placeText(0));
    }
    int parsed = 0, inside = 0;
    for (const auto& [start, name] : partitions) {
        if (start <= 0 || start >= v.size())
            continue;
        ++inside;
        if (fileSystemAt(start, name))
            ++parsed;
    }
    out.partitioned = parsed > 0;
    // A table alone is mostly zeros, which any member supplies alike: the
    // file system it points to must parse as well.
    return parsed > 0 || (table && inside == 0);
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
        // Stricter than `run`: a used slot needs a non-zero start and length.
        if (le32(s, at + 8) == 0 || le32(s, at + 12) == 0)
            return false;
        ++used;
    }
    return used > 0;
}

// Whether sector `s` is a primary GPT header under its checksum.
bool gptHeader(Bytes s)
{
    const std::uint32_t headerSize = le32(s, 12);
    if (!hasText(s, 0, "EFI PART") || le64(s, 24) != 1 || headerSize < 92 || headerSize > 512)
        return false;
    std::vector<std::uint8_t> header(s.begin(), s.begin() + headerSize);
    std::fill_n(header.begin() + 16, 4, 0);
    return crc32(header) == le32(s, 16);
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (isMbr(s))
        found.push_back({"MBR partition table", 0, 2, true});
    if (gptHeader(s))
        found.push_back({"GPT header", 512, 5});
}

// The sectors of the disk's first bytes that the table's search reads when
// they lie on several members: sector 0, the GPT header at LBA 1 and the
// first sector of the entries at LBA 2 of `sector` bytes (the rest of a
// 4096-byte LBA 0 and 1 is zeros, which any member supplies alike). Each
// is taken from the frame's member when its place is the frame's, else
// from the one other member whose sector there checks out. A GPT header
// checks out under its checksum; the first sector of entries under the
// header's checksum of the whole array, the rest of it zeros (a disk of a
// few partitions). False when a sector is found on no member or on several.
bool readHead(const StripeFrame& frame, std::int64_t sector, Buffer& head)
{
    const StripePlaces places(frame);
    Buffer bytes(512);
    for (const std::int64_t at : {std::int64_t{0}, sector, 2 * sector}) {
        std::size_t slot = 0;
        std::int64_t position = 0;
        if (!places.place(static_cast<std::uint64_t>(at), slot, position))
            return false;
        const Bytes header = Bytes(head).subspan(static_cast<std::size_t>(sector), 512);
        auto fits = [&](Bytes s) {
            if (at == 0)
                return hasBootSignature(s);
            if (at == sector)
                return gptHeader(s);
            const std::uint64_t size = std::uint64_t{le32(header, 80)} * le32(header, 84);
            if (le64(header, 72) != 2 || size < 512 || size > (1 << 20))
                return false;
            const Buffer zeros(static_cast<std::size_t>(size - 512), 0);
            return crc32(zeros, crc32(s)) == le32(header, 88);
        };
        std::size_t matches = 0;
        for (std::size_t m = 0; m < frame.members.size(); ++m) {
            if ((slot == frame.slot) != (m == frame.member) || frame.readBudget < 512 ||
                position + 512 > frame.members[m]->size())
                continue;
            frame.readBudget -= 512;
            frame.members[m]->read(position, bytes);
            if (fits(Bytes(bytes)) && ++matches == 1)
                std::copy(bytes.begin(), bytes.end(),
                          head.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (matches != 1)
            return false;
    }
    return true;
}

// The disk's first bytes up to the first sector of GPT entries, for
// sectors of `sector` bytes: read whole from the frame's member when they
// lie in its first block, else sector by sector (readHead). Empty when
// they cannot be read.
Buffer readTable(const StripeFrame& frame, std::int64_t sector)
{
    const std::int64_t bytes = 2 * sector + 512;
    Buffer head(static_cast<std::size_t>(bytes));
    if (frame.blockSize < bytes)
        return readHead(frame, sector, head) ? head : Buffer();
    if (frame.readBudget < bytes || frame.offset + bytes > frame.members[frame.member]->size())
        return {};
    frame.readBudget -= bytes;
    frame.members[frame.member]->read(frame.offset, head);
    return head;
}

// The orders the file systems of the partitions lead to: the table is
// read from the place the frame holds (the disk's first block), and each
// partition's start is given to the file systems' order searches as the
// start of their volume, so that the orders they find are the disk's.
void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found)
{
    constexpr std::size_t EntriesRead = 4;
    if (frame.slot != 0 || frame.readBudget < 1536 ||
        frame.offset + 1536 > frame.members[frame.member]->size())
        return;
    std::int64_t sector = 512;
    Buffer head = readTable(frame, sector);
    if (head.empty() || !hasText(head, 512, "EFI PART")) {
        // No header at byte 512: one at 4096 behind a protective MBR, on a
        // disk of 4096-byte sectors.
        Buffer mbr(512);
        if (head.empty() && frame.readBudget >= 512) {
            frame.readBudget -= 512;
            frame.members[frame.member]->read(frame.offset, mbr);
        } else if (!head.empty()) {
            std::copy_n(head.begin(), 512, mbr.begin());
        }
        if (hasBootSignature(mbr) && protectiveMbr(mbr)) {
            sector = LargeSector;
            head = readTable(frame, sector);
        }
    }
    if (head.empty() || !hasBootSignature(head))
        return;
    const auto lba1 = static_cast<std::size_t>(sector);
    std::vector<std::int64_t> starts;
    if (hasText(head, lba1, "EFI PART")) {
        // The first entries, when they lie in the first block.
        const Bytes h = Bytes(head).subspan(lba1, 512);
        const std::uint64_t entriesLba = le64(h, 72);
        const std::uint32_t entrySize = le32(h, 84);
        const std::int64_t entriesAt = 2 * sector;
        const std::int64_t entriesBytes = static_cast<std::int64_t>(EntriesRead * entrySize);
        const bool small = frame.blockSize < entriesAt + 512;
        if (entriesLba != 2 || entrySize < 128 || entrySize > 512 ||
            entriesAt + entriesBytes > (small ? entriesAt + 512 : frame.blockSize) ||
            frame.offset + entriesAt + entriesBytes > frame.members[frame.member]->size())
            return;
        Buffer entries(head.begin() + entriesAt, head.end());
        if (!small) {
            if (frame.readBudget < entriesBytes)
                return;
            frame.readBudget -= entriesBytes;
            entries.resize(static_cast<std::size_t>(entriesBytes));
            frame.members[frame.member]->read(frame.offset + entriesAt, entries);
        }
        for (std::size_t i = 0; i < EntriesRead; ++i) {
            const Bytes e = Bytes(entries).subspan(i * entrySize, entrySize);
            if (!allZero(e.first(16)) && le64(e, 32) > 0 && le64(e, 32) < (std::uint64_t{1} << 40))
                starts.push_back(static_cast<std::int64_t>(le64(e, 32)) * sector);
        }
    } else if (sector == 512 && isMbr(head)) {
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t at = 446 + k * 16;
            const std::uint8_t type = head[at + 4];
            if (type != 0 && type != 0x05 && type != 0x0F && type != 0x85 && type != 0xEE)
                starts.push_back(static_cast<std::int64_t>(le32(head, at + 8)) * 512);
        }
    }
    for (const std::int64_t start : starts) {
        if (start <= 0)
            continue;
        StripeFrame inside = frame;
        inside.base = start;
        for (const Format& format : formats())
            if (!format.partitionTable && format.orders != nullptr && frame.readBudget > 0)
                format.orders(inside, found);
    }
}

// Partition tables are checked at the volume's start only.
bool check(Check& c, std::int64_t)
{
    return PartitionCheck{c}.run();
}

} // namespace

extern const Format PartitionFormat{"GPT or MBR partition table", true, anchors, check, orders};

} // namespace quill::detect
