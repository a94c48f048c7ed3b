#include "detect/formats/Ntfs.h"

#include <algorithm>
#include <string_view>

namespace quill::detect {
namespace {

// At most this many index blocks of the directories are checked, spread
// evenly over all those the directories' records list, read in pieces of at
// most IndexSpanBytes (blocks of one run that lie close together in one).
constexpr std::size_t IndexBlocksChecked = 512;
constexpr std::int64_t IndexSpanBytes = std::int64_t{1} << 20;
// Runs of one attribute kept, and directories followed.
constexpr std::size_t RunsKept = 1024;
constexpr std::size_t DirectoriesKept = 4096;
// Index blocks of one directory looked at, in use or not.
constexpr std::int64_t IndexBlocksLooked = 4096;
// Files listed from the records read, and those checked: spread over the
// volume, so that they lie on every member. A file is checked only by what
// it holds (gzip data inflating under its checksum): those named so are read
// whole, up to these sizes.
constexpr std::size_t FilesListed = 65536;
constexpr std::size_t FilesChecked = 256;
constexpr std::int64_t FileBytesRead = 65536;
constexpr std::int64_t FilesBytesRead = 4 << 20;

// One index block a directory's record lists: its volume position, the
// VCN it must name, the record of the directory its entries must name.
struct IndexBlock {
    std::int64_t position;
    std::int64_t vcn;
    std::int64_t directory;
};

// A small file named as gzip data: where its bytes lie, in order.
using GzipFile = FileExtents;

// What the boot sector gives: where cluster 0 is, and the sizes.
struct Geometry {
    std::int64_t base, cluster, indexSize, vcnUnit;
};

struct NtfsCheck : Check {
    bool run(std::int64_t base, Bytes boot);
    // Adds the in-use index blocks that directory record `r` (number
    // `number`) lists in its $I30 index allocation, or the file `r`
    // describes when it is a small gzip file.
    void noteRecord(Bytes r, std::int64_t number, const Geometry& g,
                    std::vector<IndexBlock>& blocks, std::vector<GzipFile>& files) const;
    // Checks up to IndexBlocksChecked of `blocks`, spread over them all.
    void checkIndexBlocks(std::vector<IndexBlock> blocks, std::int64_t indexSize);
    // Whether `block` (its sectors' fixups undone here) is the index block
    // `want` says is there, its entries chained whole and each naming the
    // directory.
    static bool indexHolds(Buffer block, const IndexBlock& want);
    // Whether MFT record `r` is whole and carries its own number; counts
    // `bad` for a numbered record that is not.
    static bool recordHolds(Bytes r, std::int64_t number, std::int64_t recordSize,
                            std::int64_t& bad);
};

// Puts back the last two bytes of each sector of a record or index block
// from its update sequence array; false when a sector does not end with the
// sequence number (torn, or not the block's own sector).
bool undoFixups(Buffer& b)
{
    const std::size_t usa = le16(b, 4);
    const std::size_t count = le16(b, 6);
    if (count < 2 || usa < 0x28 || usa + 2 * count > b.size() || (count - 1) * 512 != b.size())
        return false;
    for (std::size_t k = 1; k < count; ++k) {
        const std::size_t end = k * 512 - 2;
        if (le16(b, end) != le16(b, usa))
            return false;
        b[end] = b[usa + 2 * k];
        b[end + 1] = b[usa + 2 * k + 1];
    }
    return true;
}

// Whether attribute `attr` of record `r` is named $I30, a directory's index.
bool namedI30(Bytes r, std::size_t attr)
{
    static constexpr char I30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
    return r[attr + 9] == 4 &&
           hasText(r, attr + le16(r, attr + 10), std::string_view(I30, sizeof I30));
}

// One run of a non-resident attribute: `clusters` from its cluster `vcn`
// on lie at volume cluster `lcn` (-1 when sparse).
struct Run {
    std::int64_t vcn, lcn, clusters;
};

// The runs of the run list in r[at, end): each a header byte (the widths of
// its length and of its signed distance from the last run's cluster), then
// those two numbers. Empty when the list is malformed.
std::vector<Run> decodeRuns(Bytes r, std::size_t at, std::size_t end)
{
    constexpr std::int64_t Far = std::int64_t{1} << 40; // clusters; no volume holds more
    std::vector<Run> runs;
    std::int64_t vcn = 0, lcn = 0;
    for (std::size_t p = at; p < end && r[p] != 0 && runs.size() < RunsKept;) {
        const std::size_t lengthBytes = r[p] & 0x0F, offsetBytes = r[p] >> 4;
        if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
            p + 1 + lengthBytes + offsetBytes > end)
            return {};
        const std::uint64_t count = le(r, p + 1, lengthBytes);
        std::uint64_t distance = le(r, p + 1 + lengthBytes, offsetBytes);
        if (offsetBytes > 0 && offsetBytes < 8 && (distance >> (8 * offsetBytes - 1)) != 0)
            distance |= ~std::uint64_t{0} << (8 * offsetBytes);
        const auto delta = static_cast<std::int64_t>(distance);
        p += 1 + lengthBytes + offsetBytes;
        if (count == 0 || count >= static_cast<std::uint64_t>(Far) || delta >= Far || delta <= -Far)
            return {};
        const auto clusters = static_cast<std::int64_t>(count);
        if (offsetBytes > 0) {
            lcn += delta;
            if (lcn < 0 || lcn >= Far)
                return {};
        }
        runs.push_back({vcn, offsetBytes > 0 ? lcn : -1, clusters});
        vcn += clusters;
        if (vcn >= Far)
            return {};
    }
    return runs;
}

// Whether the name of file name attribute value `name` ends in ".gz".
bool gzipName(Bytes value)
{
    const std::size_t length = value.size() >= 0x42 ? value[0x40] : 0;
    if (length < 4 || 0x42 + 2 * length > value.size())
        return false;
    const std::size_t end = 0x42 + 2 * length;
    return le16(value, end - 6) == '.' && (le16(value, end - 4) | 0x20) == 'g' &&
           (le16(value, end - 2) | 0x20) == 'z';
}

// Where the records of the MFT lie: record 0's own run list of its $DATA,
// as volume positions of extents of whole records, in order. The MFT grows
// in pieces as files are added, its second piece wherever clusters were
// free: read on from its start as if it were one, a volume of many files
// put its later records out of place in the right layout. Empty when record
// 0 (at `mft`, whole) gives no runs that begin at `mft` itself.
struct MftExtent {
    std::int64_t firstRecord, records, position;
};

std::vector<MftExtent> mftExtents(Bytes record0, std::int64_t mft, std::int64_t base,
                                  std::int64_t cluster, std::int64_t recordSize,
                                  std::int64_t volumeSize)
{
    Buffer r(record0.begin(), record0.end());
    if (!hasText(r, 0, "FILE") || !undoFixups(r))
        return {};
    const std::size_t used = std::min<std::size_t>(le32(r, 0x18), r.size());
    std::vector<Run> runs;
    for (std::size_t attr = le16(r, 0x14); attr + 0x18 <= used;) {
        const std::uint32_t type = le32(r, attr);
        const std::size_t length = le32(r, attr + 4);
        if (type == 0xFFFFFFFF || length < 0x18 || length % 8 != 0 || attr + length > used)
            break;
        const Bytes a(r.data() + attr, length);
        if (type == 0x80 && a[8] != 0 && a[9] == 0 && length >= 0x40 && le64(a, 0x10) == 0) {
            runs = decodeRuns(r, attr + le16(a, 0x20), attr + length);
            break;
        }
        attr += length;
    }
    std::vector<MftExtent> extents;
    std::int64_t record = 0;
    for (const Run& run : runs) {
        const std::int64_t at =
            positionOf(base, static_cast<std::uint64_t>(std::max<std::int64_t>(run.lcn, 0)),
                       cluster, volumeSize);
        // Records begin where the run's bytes, counted from the MFT's
        // start, reach a multiple of the record size; one cut by a run's
        // end is left out.
        const std::int64_t from = run.vcn * cluster, to = (run.vcn + run.clusters) * cluster;
        const std::int64_t first = (from + recordSize - 1) / recordSize, end = to / recordSize;
        if (run.lcn < 0 || at < 0 || end <= first) {
            record = std::max(record, end);
            continue;
        }
        extents.push_back({first, end - first, at + first * recordSize - from});
        record = end;
    }
    if (extents.empty() || extents[0].firstRecord != 0 || extents[0].position != mft)
        return {};
    return extents;
}

void NtfsCheck::noteRecord(Bytes raw, std::int64_t number, const Geometry& g,
                           std::vector<IndexBlock>& blocks, std::vector<GzipFile>& files) const
{
    Buffer r(raw.begin(), raw.end());
    if (!undoFixups(r))
        return;
    const std::uint16_t flags = le16(r, 0x16);
    // A record no longer in use may list clusters given to others since.
    if ((flags & 0x01) == 0)
        return;
    const bool directory = (flags & 0x03) == 0x03;
    // A directory's $I30 allocation and, when its $BITMAP is resident,
    // which of its blocks are in use (all of them otherwise); a file's
    // unnamed, plain $DATA and whether a name of it ends in ".gz".
    std::vector<Run> runs;
    std::int64_t dataSize = 0;
    Bytes inUse;
    bool haveBitmap = false, gzip = false, haveData = false;
    const std::size_t used = std::min<std::size_t>(le32(r, 0x18), r.size());
    for (std::size_t attr = le16(r, 0x14); attr + 0x18 <= used;) {
        const std::uint32_t type = le32(r, attr);
        const std::size_t length = le32(r, attr + 4);
        if (type == 0xFFFFFFFF || length < 0x18 || length % 8 != 0 || attr + length > used)
            break;
        const bool resident = r[attr + 8] == 0;
        const Bytes a(r.data() + attr, length);
        const bool listed = !resident && length >= 0x40 && le64(a, 0x10) == 0;
        if (resident && length >= 0x18) {
            const std::size_t at = le16(a, 0x14), size = le32(a, 0x10);
            const Bytes value = at <= length && size <= length - at ? a.subspan(at, size) : Bytes();
            if (type == 0xB0 && namedI30(r, attr) && !value.empty()) {
                inUse = value;
                haveBitmap = true;
            } else if (type == 0x30 && gzipName(value)) {
                gzip = true;
            }
        } else if (listed && ((directory && type == 0xA0 && namedI30(r, attr)) ||
                              (!directory && type == 0x80 && a[9] == 0 && le16(a, 0x0C) == 0 &&
                               le64(a, 0x30) == le64(a, 0x38)))) {
            runs = decodeRuns(r, attr + le16(a, 0x20), attr + length);
            dataSize = static_cast<std::int64_t>(
                std::min<std::uint64_t>(le64(a, 0x30), std::uint64_t{1} << 40));
            haveData = true;
        }
        attr += length;
    }
    if (!haveData)
        return;
    if (!directory) {
        // The file's bytes where its runs put them, when it is one gzip
        // stream small enough to read whole.
        if (!gzip || dataSize <= 0 || dataSize > FileBytesRead || files.size() >= FilesListed)
            return;
        GzipFile file;
        std::int64_t left = dataSize;
        for (const Run& run : runs) {
            const std::int64_t at =
                positionOf(g.base, static_cast<std::uint64_t>(run.lcn), g.cluster, v.size());
            if (left <= 0 || run.lcn < 0 || at < 0)
                return;
            const std::int64_t length = std::min(left, run.clusters * g.cluster);
            if (length > v.size() - at)
                return;
            file.push_back({at, length});
            left -= length;
        }
        if (left == 0)
            files.push_back(std::move(file));
        return;
    }
    // Index blocks looked at in this record, in use or not: a forged
    // bitmap of none in use must not take long.
    std::int64_t looked = 0;
    for (const Run& run : runs) {
        const std::int64_t at =
            run.lcn < 0
                ? -1
                : positionOf(g.base, static_cast<std::uint64_t>(run.lcn), g.cluster, v.size());
        // The index blocks that begin, and end, within this run.
        const std::int64_t from = run.vcn * g.cluster, to = (run.vcn + run.clusters) * g.cluster;
        if (at < 0)
            continue;
        for (std::int64_t i = (from + g.indexSize - 1) / g.indexSize;
             (i + 1) * g.indexSize <= std::min(to, dataSize) &&
             blocks.size() < 64 * IndexBlocksChecked && looked < IndexBlocksLooked;
             ++i, ++looked) {
            // Past the bitmap or past the volume's end no block is in use.
            const auto bit = static_cast<std::size_t>(i);
            if ((haveBitmap && bit / 8 >= inUse.size()) ||
                i * g.indexSize - from > v.size() - at - g.indexSize)
                break;
            if (!haveBitmap || ((inUse[bit / 8] >> (bit % 8)) & 1) != 0)
                blocks.push_back(
                    {at + i * g.indexSize - from, i * g.indexSize / g.vcnUnit, number});
        }
    }
}

bool NtfsCheck::indexHolds(Buffer b, const IndexBlock& want)
{
    if (!hasText(b, 0, "INDX") || !undoFixups(b) ||
        le64(b, 0x10) != static_cast<std::uint64_t>(want.vcn))
        return false;
    // The node header: entries from `first` up to `end`, within the block.
    const std::size_t first = 0x18 + std::size_t{le32(b, 0x18)};
    const std::size_t end = 0x18 + std::size_t{le32(b, 0x1C)};
    if (first < 0x28 || first >= end || end > b.size())
        return false;
    for (std::size_t at = first; at + 0x10 <= end;) {
        const std::size_t length = le16(b, at + 8);
        const std::size_t keyLength = le16(b, at + 10);
        const std::uint16_t flags = le16(b, at + 12);
        if (length < 0x10 || length % 8 != 0 || at + length > end)
            return false;
        if ((flags & 0x02) != 0) // the last entry, naming no file
            return at + length == end;
        // The key is the file's name attribute: its parent directory, and
        // its name's length agreeing with the key's.
        if (keyLength < 0x42 || 0x10 + keyLength + ((flags & 0x01) != 0 ? 8 : 0) > length ||
            keyLength != 0x42 + 2 * std::size_t{b[at + 0x10 + 0x40]} ||
            (le64(b, at + 0x10) & 0xFFFFFFFFFFFF) != static_cast<std::uint64_t>(want.directory))
            return false;
        at += length;
    }
    return false;
}

void NtfsCheck::checkIndexBlocks(std::vector<IndexBlock> all, std::int64_t indexSize)
{
    if (all.empty())
        return;
    std::vector<IndexBlock> picked;
    const std::size_t keep = std::min(all.size(), IndexBlocksChecked);
    for (std::size_t k = 0; k < keep; ++k)
        picked.push_back(all[k * all.size() / keep]);
    std::sort(picked.begin(), picked.end(),
              [](const IndexBlock& a, const IndexBlock& b) { return a.position < b.position; });
    int found = 0, broken = 0;
    // Blocks close together are read in one piece: over a network each
    // read is a round trip.
    for (std::size_t k = 0; k < picked.size();) {
        std::size_t last = k;
        while (last + 1 < picked.size() &&
               picked[last + 1].position - picked[last].position <= 2 * indexSize &&
               picked[last + 1].position - picked[k].position + indexSize <= IndexSpanBytes)
            ++last;
        const std::int64_t from = picked[k].position;
        const Buffer span = v.read(from, picked[last].position - from + indexSize);
        for (const std::size_t first = k; k <= last; ++k) {
            // Two records listing one block: it is checked once.
            if (k > first && picked[k].position == picked[k - 1].position)
                continue;
            const auto at = span.begin() + (picked[k].position - from);
            if (indexHolds(Buffer(at, at + indexSize), picked[k])) {
                ++found;
                good(picked[k].position, indexSize);
            } else {
                ++broken;
                bad();
            }
        }
    }
    if (found > 0)
        out.evidence.push_back(std::to_string(found) +
                               " directory index blocks name their own VCN and their directory "
                               "where the directories' records put them");
    if (broken > 0)
        out.problems.push_back(std::to_string(broken) +
                               " directory index blocks are not where the directories' records "
                               "put them");
}

bool NtfsCheck::recordHolds(Bytes r, std::int64_t number, std::int64_t recordSize,
                            std::int64_t& badRecords)
{
    const std::size_t usa = le16(r, 4);
    const std::size_t count = le16(r, 6);
    // The update sequence array cannot start before 0x30, since the record number occupies 0x2C to
    // 0x2F. It holds one check value plus one word per 512 bytes, so a 1024-byte record needs a
    // count of 3.
    bool ok = usa >= 0x30 && usa + 2 * count <= r.size() &&
              count == static_cast<std::size_t>(recordSize / 512 + 1) &&
              le32(r, 0x2C) == static_cast<std::uint32_t>(number);
    // Each 512-byte piece ends in the check value while on disk: for 1024 bytes, the words at 510
    // and 1022. A piece from elsewhere is likely to break this.
    for (std::size_t k = 1; ok && k < count; ++k)
        ok = le16(r, k * 512 - 2) == le16(r, usa);
    // Formatting leaves some reserved records numbered 0: they show nothing
    // either way.
    if (!ok && le32(r, 0x2C) != 0)
        ++badRecords;
    return ok;
}

bool NtfsCheck::run(std::int64_t base, Bytes boot)
{
    const std::optional<NtfsBoot> parsed = ntfsBoot(boot);
    if (!parsed)
        return false;
    const std::int64_t cluster = parsed->cluster, recordSize = parsed->recordSize;
    const std::int64_t mft = positionOf(base, parsed->mft, cluster, v.size());
    const std::int64_t mirror = positionOf(base, parsed->mirror, cluster, v.size());
    if (mft <= base || mft >= v.size())
        return false;
    out.evidence.push_back("NTFS boot sector at " + v.placeText(base));

    constexpr std::int64_t MaxRecords = 8192;
    constexpr std::int64_t Batch = 256;
    // Index blocks: their size from the boot sector, their VCN in clusters,
    // or in sectors when a block is smaller than a cluster.
    const auto perIndex = static_cast<std::int8_t>(boot[68]);
    const std::int64_t indexSize = perIndex > 0
                                       ? std::min<std::int64_t>(perIndex * cluster, 1 << 20)
                                       : std::int64_t{1} << std::min(-perIndex, 20);
    const std::int64_t vcnUnit = indexSize >= cluster ? cluster : 512;
    const Geometry geometry{base, cluster, indexSize, vcnUnit};
    // Runs are followed only where clusters and index blocks have sizes a
    // volume uses, so that positions from on-disk counts stay in range.
    const bool followRuns = cluster <= (2 << 20) && indexSize >= 512 && indexSize <= 65536;
    std::vector<IndexBlock> indexBlocks;
    std::vector<GzipFile> gzipFiles;
    std::size_t dirs = 0;
    RunsByMember runs;
    std::int64_t goodRecords = 0, badRecords = 0, runStart = -1, runEnd = -1, quiet = 0;
    std::vector<MftExtent> extents =
        mftExtents(v.read(mft, recordSize), mft, base, cluster, recordSize, v.size());
    // Without its runs, the MFT is read on from its start.
    if (extents.empty())
        extents.push_back({0, MaxRecords, mft});
    for (const MftExtent& extent : extents) {
        if (extent.firstRecord >= MaxRecords || quiet >= 64)
            break;
        const std::int64_t count = std::min(extent.records, MaxRecords - extent.firstRecord);
        for (std::int64_t first = 0; first < count && quiet < 64; first += Batch) {
            const std::int64_t inBatch = std::min(Batch, count - first);
            const Buffer batch = v.read(extent.position + first * recordSize, inBatch * recordSize);
            for (std::int64_t i = 0; i < inBatch && quiet < 64; ++i) {
                const std::int64_t number = extent.firstRecord + first + i;
                const Bytes r(batch.data() + i * recordSize, static_cast<std::size_t>(recordSize));
                bool ok = false;
                if (hasText(r, 0, "FILE")) {
                    ok = recordHolds(r, number, recordSize, badRecords);
                    quiet = 0;
                } else {
                    ++quiet;
                }
                const std::int64_t at = extent.position + (first + i) * recordSize;
                if (ok && followRuns && (dirs < DirectoriesKept || (le16(r, 0x16) & 0x02) == 0)) {
                    dirs += (le16(r, 0x16) & 0x02) != 0 ? 1 : 0;
                    noteRecord(r, number, geometry, indexBlocks, gzipFiles);
                }
                // Confirmed as they lie: a run of good records ends at a bad
                // one or where the extent ends.
                if (ok && runStart >= 0 && at != runEnd) {
                    v.confirm(runStart, runEnd - runStart);
                    runStart = -1;
                }
                if (ok) {
                    ++goodRecords;
                    ++out.good;
                    runs.add(number, v.memberAt(at));
                    if (runStart < 0)
                        runStart = at;
                    runEnd = at + recordSize;
                } else if (runStart >= 0) {
                    v.confirm(runStart, runEnd - runStart);
                    runStart = -1;
                }
            }
        }
    }
    if (runStart >= 0)
        v.confirm(runStart, runEnd - runStart);
    out.bad += static_cast<int>(badRecords);
    if (goodRecords > 0) {
        out.evidence.push_back(std::to_string(goodRecords) +
                               " MFT records each carry their own number, from " +
                               v.placeText(mft));
        if (const std::string text = runs.text(v, "MFT records"); !text.empty())
            out.evidence.push_back(text);
    }
    if (badRecords > 0)
        out.problems.push_back(std::to_string(badRecords) + " MFT records out of place");
    checkIndexBlocks(std::move(indexBlocks), indexSize);
    checkGzipFiles(*this, gzipFiles, FilesChecked, FilesBytesRead, "their records' runs");
    // $MFTMirr holds copies of the first four records.
    if (mirror > base && mirror < v.size()) {
        const Buffer a = v.read(mft, 4 * recordSize);
        const Buffer b = v.read(mirror, 4 * recordSize);
        if (a == b && hasText(a, 0, "FILE")) {
            good(mirror, 4 * recordSize);
            out.evidence.push_back("$MFTMirr at " + v.placeText(mirror) +
                                   " repeats the first MFT records");
        } else {
            bad();
        }
    }
    return true;
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (hasText(s, 3, "NTFS    ") && hasBootSignature(s) && plausibleBpb(s))
        found.push_back({"NTFS boot sector", 0, 4, true});
}

bool check(Check& c, std::int64_t base)
{
    return NtfsCheck{c}.run(base, c.v.read(base, 512));
}

} // namespace

extern const Format NtfsFormat{"NTFS", false, anchors, check, ntfsOrders};

} // namespace quill::detect
