#include "detect/formats/Ntfs.h"

#include <algorithm>

namespace quill::detect {
namespace {

// The volume bytes of the MFT's first records the search reads, the whole
// rows they lie in, and the records it looks at there.
constexpr std::int64_t MftBytesRead = 1 << 20;
constexpr std::int64_t MaxRecords = 4096;
// Sectors that tell the members apart that a place needs before a member is
// put there.
constexpr int MinTests = 4;
// With rows larger than MftBytesRead: the records of the MFT looked at, a
// block's first records tried on each member, and the gzip files tried.
constexpr std::int64_t LargeRecords = 1024;
constexpr std::int64_t ProbeRecords = 4;
constexpr std::size_t LargeFilesTried = 256;

// What the members hold at one place of the order, sector by sector: the
// sectors that show which member belongs there, and per member those it
// does not fit.
struct Tally {
    int tests = 0;
    std::vector<int> misfits;
};

// Whether `s`, the first sector of a record, says "FILE" with the number
// `r`, `sectors` sectors long, ending in its update sequence number.
bool namesRecord(Bytes s, std::uint64_t r, std::size_t sectors)
{
    const std::size_t usa = le16(s, 4);
    return hasText(s, 0, "FILE") && le32(s, 0x2C) == r && le16(s, 6) == sectors + 1 &&
           usa >= 0x28 && usa + 2 * (sectors + 1) <= 510 && le16(s, 510) == le16(s, usa);
}

// The order search for rows too large to read whole: every structure then
// lies whole in one block (or a file in a few), and the members holding
// only file data are reached by the directories' index blocks and the
// small gzip files that the MFT's records list, spread over the volume.
// At each place not held yet that a structure lies on, each member not yet
// placed is read there, and the one under which it checks out (a block's
// first records naming themselves, an index block naming its VCN and its
// directory, a file inflating under its CRC) is put there, none when two
// would do.
class LargeSearch : PartialOrder {
public:
    LargeSearch(const StripeFrame& frame, const StripePlaces& stripes, const NtfsBoot& parsed)
        : PartialOrder(frame), f(frame), places(stripes), boot(parsed)
    {
    }
    void run(std::uint64_t mft, std::vector<std::vector<std::size_t>>& found);

private:
    bool read(std::size_t member, std::int64_t position, std::size_t length, Buffer& into)
    {
        return f.read(member, position, length, into);
    }
    // The bytes of `piece` from the member placed there, or from the one
    // member not yet placed under which `fits` holds (which is put there).
    template <typename Fits>
    bool fitting(const StripePlaces::Piece& piece, std::size_t length, Buffer& into,
                 const Fits& fits)
    {
        if (order[piece.slot] != n)
            return read(order[piece.slot], piece.position, length, into) && fits(Bytes(into));
        std::size_t match = n, matches = 0;
        Buffer bytes;
        for (std::size_t m = 0; m < n && matches < 2; ++m) {
            if (used[m] || !read(m, piece.position, length, bytes) || !fits(Bytes(bytes)))
                continue;
            match = m;
            ++matches;
            into = bytes;
        }
        if (matches != 1)
            return false;
        put(piece.slot, match);
        ++placed;
        return true;
    }
    void followFiles(const std::vector<FileExtents>& files);

    const StripeFrame& f;
    const StripePlaces& places;
    const NtfsBoot& boot;
    std::size_t placed = 0;
};

void LargeSearch::run(std::uint64_t mft, std::vector<std::vector<std::size_t>>& found)
{
    const auto recordSize = static_cast<std::uint64_t>(boot.recordSize);
    const std::size_t sectors = static_cast<std::size_t>(recordSize / 512);
    const NtfsGeometry geometry(boot, f.base);
    const auto volumeSize = static_cast<std::int64_t>(places.rows() * n * places.blockBytes());
    std::vector<NtfsIndexBlock> blocks;
    NtfsFiles files;
    // The MFT block by block: its first records tell the member, then the
    // block's records are read from it and listed.
    const std::uint64_t records = static_cast<std::uint64_t>(LargeRecords);
    std::uint64_t first = 0;
    for (const StripePlaces::Piece& piece : places.pieces(mft, records * recordSize)) {
        const std::uint64_t count = static_cast<std::uint64_t>(piece.length) / recordSize;
        if (static_cast<std::uint64_t>(piece.length) % recordSize != 0 || count == 0)
            break;
        const std::uint64_t probe = std::min<std::uint64_t>(count, ProbeRecords);
        Buffer head;
        const bool fits = fitting(piece, probe * recordSize, head, [&](Bytes bytes) {
            bool named = false;
            for (std::uint64_t r = 0; r < probe; ++r) {
                const Bytes s = bytes.subspan(r * recordSize, 512);
                if (hasText(s, 0, "FILE") && !namesRecord(s, first + r, sectors) &&
                    le32(s, 0x2C) != 0)
                    return false;
                named = named || namesRecord(s, first + r, sectors);
            }
            return named;
        });
        Buffer all;
        if (fits && geometry.followsRuns() && !complete() &&
            read(order[piece.slot], piece.position, static_cast<std::size_t>(count * recordSize),
                 all))
            for (std::uint64_t r = 0; r < count; ++r) {
                const Bytes record = Bytes(all).subspan(r * recordSize, recordSize);
                if (namesRecord(record, first + r, sectors))
                    ntfsRecordLists(record, static_cast<std::int64_t>(first + r), geometry,
                                    volumeSize, blocks, files);
            }
        first += count;
    }
    // The index blocks, each on one place of the order.
    std::sort(blocks.begin(), blocks.end(), [](const NtfsIndexBlock& a, const NtfsIndexBlock& b) {
        return a.position < b.position;
    });
    for (std::size_t k = 0; k < blocks.size() && !complete() && f.readBudget > 0; ++k) {
        const std::vector<StripePlaces::Piece> pieces =
            places.pieces(static_cast<std::uint64_t>(blocks[k].position),
                          static_cast<std::uint64_t>(boot.indexSize));
        if (pieces.size() != 1 || order[pieces[0].slot] != n ||
            (k > 0 && blocks[k].position == blocks[k - 1].position))
            continue;
        Buffer block;
        fitting(pieces[0], static_cast<std::size_t>(boot.indexSize), block, [&](Bytes bytes) {
            return ntfsIndexHolds(Buffer(bytes.begin(), bytes.end()), blocks[k]);
        });
    }
    followFiles(files.gzip);
    if (placed > 0)
        proposeTo(found);
}

// A file whose pieces lie on one place not held yet (the others held):
// each member not yet placed is read there, the file's other pieces from
// their members, and the one under which it inflates whole is put there.
void LargeSearch::followFiles(const std::vector<FileExtents>& files)
{
    const std::size_t tried = std::min(files.size(), LargeFilesTried);
    for (std::size_t i = 0; i < tried && !complete() && f.readBudget > 0; ++i) {
        const FileExtents& file = files[i * files.size() / tried];
        std::vector<StripePlaces::Piece> pieces;
        for (const auto& [at, length] : file)
            for (const StripePlaces::Piece& piece :
                 places.pieces(static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(length)))
                pieces.push_back(piece);
        std::size_t open = n;
        bool one = !pieces.empty();
        for (const StripePlaces::Piece& piece : pieces)
            if (order[piece.slot] == n) {
                one = one && (open == n || open == piece.slot);
                open = piece.slot;
            }
        if (!one || open == n)
            continue;
        std::size_t match = n, matches = 0;
        for (std::size_t m = 0; m < n && matches < 2 && f.readBudget > 0; ++m) {
            if (used[m])
                continue;
            Buffer data, part;
            bool whole = true;
            for (const StripePlaces::Piece& piece : pieces) {
                const std::size_t from = order[piece.slot] == n ? m : order[piece.slot];
                whole = whole &&
                        read(from, piece.position, static_cast<std::size_t>(piece.length), part);
                data.insert(data.end(), part.begin(), part.end());
            }
            if (whole && wholeGzip(data).value_or(false)) {
                match = m;
                ++matches;
            }
        }
        if (matches == 1) {
            put(open, match);
            ++placed;
        }
    }
}

} // namespace

std::optional<NtfsBoot> ntfsBoot(Bytes boot)
{
    if (!hasBootSignature(boot) || !hasText(boot, 3, "NTFS    "))
        return std::nullopt;
    const std::int64_t bps = le16(boot, 11);
    const std::uint8_t spcRaw = boot[13];
    // Above 0x80 the count is a power of two; no cluster is above 2 MiB.
    if (spcRaw > 0x80 && 256 - spcRaw > 12)
        return std::nullopt;
    const std::int64_t spc = spcRaw <= 0x80 ? spcRaw : std::int64_t{1} << (256 - spcRaw);
    const std::int64_t cluster = bps * spc;
    const auto perRecord = static_cast<std::int8_t>(boot[64]);
    const std::int64_t recordSize =
        perRecord > 0 ? perRecord * cluster : std::int64_t{1} << std::min(-perRecord, 20);
    if (cluster <= 0 || recordSize < 256 || recordSize > 65536)
        return std::nullopt;
    const auto perIndex = static_cast<std::int8_t>(boot[68]);
    const std::int64_t indexSize = perIndex > 0
                                       ? std::min<std::int64_t>(perIndex * cluster, 1 << 20)
                                       : std::int64_t{1} << std::min(-perIndex, 20);
    return NtfsBoot{cluster,        recordSize, le64(boot, 48),
                    le64(boot, 56), indexSize,  indexSize >= cluster ? cluster : 512};
}

// The order that the MFT's first records lead to. Each record was written
// whole when the volume was made: its first sector names it ("FILE" and
// its own number), every sector of it ends with its update sequence number,
// and the end of its attributes (0xFFFFFFFF) lies where its header says its
// bytes in use end. At each place of the order not held yet, the one member
// whose sectors there fit every record that lies on it is put; a place
// where two members fit, or too few sectors tell them apart, stays open.
void ntfsOrders(const StripeFrame& f, std::vector<std::vector<std::size_t>>& found)
{
    const std::size_t n = f.members.size();
    if (n < 2 || f.blockSize % 512 != 0 || f.base % 512 != 0 || f.base < 0)
        return;
    const auto b = static_cast<std::uint64_t>(f.blockSize);
    const StripePlaces places(f);
    std::size_t slot = 0;
    std::int64_t position = 0;
    const auto base = static_cast<std::uint64_t>(f.base);
    if (!places.place(base, slot, position) || slot != f.slot || 512 > f.readBudget)
        return;
    Buffer bootSector(512);
    f.readBudget -= 512;
    f.members[f.member]->read(position, bootSector);
    const std::optional<NtfsBoot> boot = ntfsBoot(bootSector);
    const auto volumeSize = static_cast<std::int64_t>(places.rows() * n * b);
    if (!boot || boot->recordSize % 512 != 0)
        return;
    const std::int64_t mft = positionOf(f.base, boot->mft, boot->cluster, volumeSize);
    if (mft <= f.base)
        return;
    // The whole rows from the one the MFT starts in, as many as the reads
    // allow.
    const std::uint64_t rowBytes = b * n;
    const std::uint64_t firstRow = static_cast<std::uint64_t>(mft) / rowBytes;
    if (firstRow >= places.rows())
        return;
    const std::uint64_t rowCount = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::min(MftBytesRead, f.readBudget)) / rowBytes,
        places.rows() - firstRow);
    if (rowCount == 0) {
        if (rowBytes > static_cast<std::uint64_t>(MftBytesRead) && b >= 4096)
            LargeSearch(f, places, *boot).run(static_cast<std::uint64_t>(mft), found);
        return;
    }
    const auto recordSize = static_cast<std::uint64_t>(boot->recordSize);
    const std::uint64_t end = (firstRow + rowCount) * rowBytes;
    const std::uint64_t records =
        std::min<std::uint64_t>((end - static_cast<std::uint64_t>(mft)) / recordSize, MaxRecords);
    const std::int64_t from = f.offset + static_cast<std::int64_t>(firstRow * b);
    const auto spanBytes = static_cast<std::size_t>(rowCount * b);
    std::vector<Buffer> spans(n);
    for (std::size_t m = 0; m < n; ++m) {
        spans[m].resize(spanBytes);
        f.members[m]->read(from, spans[m]);
        f.readBudget -= static_cast<std::int64_t>(spanBytes);
    }
    // The sector of member m at volume byte `at` (within the rows read).
    auto sectorAt = [&](std::size_t m, std::uint64_t at, std::size_t& k) {
        std::int64_t p = 0;
        places.place(at, k, p);
        return Bytes(spans[m]).subspan(static_cast<std::size_t>(p - from), 512);
    };
    const std::size_t sectors = static_cast<std::size_t>(recordSize / 512);
    std::vector<Tally> tally(n, Tally{0, std::vector<int>(n, 0)});
    std::vector<std::size_t> named;
    for (std::uint64_t r = 0; r < records; ++r) {
        const std::uint64_t at = static_cast<std::uint64_t>(mft) + r * recordSize;
        std::size_t k = 0;
        named.clear();
        for (std::size_t m = 0; m < n; ++m)
            if (namesRecord(sectorAt(m, at, k), r, sectors))
                named.push_back(m);
        // Not a record written (or a reserved one formatting left
        // unnumbered): nothing to tell the members apart by.
        if (named.empty())
            continue;
        ++tally[k].tests;
        for (std::size_t m = 0; m < n; ++m)
            tally[k].misfits[m] += std::find(named.begin(), named.end(), m) == named.end();
        if (named.size() != 1)
            continue;
        // The record's other sectors, by its first.
        const Bytes head = sectorAt(named.front(), at, k);
        const std::uint16_t usn = le16(head, le16(head, 4));
        const std::uint64_t marker = std::uint64_t{le32(head, 0x18)} - 8;
        for (std::size_t j = 1; j < sectors; ++j) {
            // The end of the attributes tells a sector of this record from
            // another's; the sequence number alone is often the same.
            const bool telling = marker / 512 == j && marker % 512 + 4 <= 510;
            for (std::size_t m = 0; m < n; ++m) {
                const Bytes s = sectorAt(m, at + 512 * j, k);
                const bool fits =
                    le16(s, 510) == usn && (!telling || le32(s, marker % 512) == 0xFFFFFFFF);
                tally[k].misfits[m] += !fits;
            }
            tally[k].tests += telling;
        }
    }
    PartialOrder placed(f);
    if (tally[f.slot].misfits[f.member] > 0)
        return;
    std::size_t put = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (placed.order[k] != n || tally[k].tests < MinTests)
            continue;
        const auto fit = [&](int misfits) { return misfits == 0; };
        if (std::count_if(tally[k].misfits.begin(), tally[k].misfits.end(), fit) != 1)
            continue;
        const auto m = static_cast<std::size_t>(
            std::find_if(tally[k].misfits.begin(), tally[k].misfits.end(), fit) -
            tally[k].misfits.begin());
        if (placed.used[m])
            continue;
        placed.put(k, m);
        ++put;
    }
    if (put >= 2)
        found.push_back(placed.order);
}

} // namespace quill::detect
