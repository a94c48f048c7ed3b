#pragma once

#include "detect/Format.h"

#include <optional>

namespace quill::detect {

// What an NTFS boot sector gives that its structures are found by: the
// cluster and MFT record sizes, and the clusters of $MFT and $MFTMirr.
struct NtfsBoot {
    std::int64_t cluster;
    std::int64_t recordSize;
    std::uint64_t mft, mirror;
    // Directories' index blocks: their size, and the unit of the VCN each
    // names (clusters, or sectors when a block is smaller than a cluster).
    std::int64_t indexSize, vcnUnit;
};

// Nothing when `boot` is no NTFS boot sector or gives sizes no volume has.
std::optional<NtfsBoot> ntfsBoot(Bytes boot);

// Where cluster 0 of a volume at `base` is, and the sizes its records'
// runs are counted in.
struct NtfsGeometry {
    std::int64_t base, cluster, indexSize, vcnUnit;

    NtfsGeometry(const NtfsBoot& boot, std::int64_t at)
        : base(at), cluster(boot.cluster), indexSize(boot.indexSize), vcnUnit(boot.vcnUnit)
    {
    }
    // Runs are followed only where clusters and index blocks have sizes a
    // volume uses, so that positions from on-disk counts stay in range.
    bool followsRuns() const
    {
        return cluster <= (2 << 20) && indexSize >= 512 && indexSize <= 65536;
    }
};

// One index block a directory's record lists: its volume position, the
// VCN it must name, the record of the directory its entries must name.
struct NtfsIndexBlock {
    std::int64_t position;
    std::int64_t vcn;
    std::int64_t directory;
};

// The files that MFT records list that are checked by what they hold.
struct NtfsFiles {
    std::vector<FileExtents> gzip, png;
};

// Adds the in-use index blocks that directory record `r` (number `number`)
// lists in its $I30 index allocation, or the file `r` describes when it is
// a small gzip file or PNG, in a volume of `volumeSize` bytes.
void ntfsRecordLists(Bytes r, std::int64_t number, const NtfsGeometry& g, std::int64_t volumeSize,
                     std::vector<NtfsIndexBlock>& blocks, NtfsFiles& files);

// Whether `block` (its sectors' fixups undone here) is the index block
// `want` says is there, its entries chained whole and each naming the
// directory.
bool ntfsIndexHolds(Buffer block, const NtfsIndexBlock& want);

// The orders that the MFT records lead to (see Format::orders).
void ntfsOrders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found);

} // namespace quill::detect
