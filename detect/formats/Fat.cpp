/*
 * Recognises a FAT volume by its boot sector and tests how far the rest of it lies where that
 * sector says. The boot sector gives the position and size of the FATs; the first FAT's opening
 * bytes and its second copy are compared, then the directory tree is walked breadth first from the
 * root. Cluster chains read from the first FAT lead through the directories and on to small gzip
 * and PNG files, which are checked last by their contents. Counts, evidence and problems gather in
 * the shared check result, so a damaged volume is still accepted as FAT, with its faults counted.
 */
#include "detect/Format.h"
#include "detect/formats/Png.h"

#include <algorithm>
#include <deque>

namespace quill::detect {
namespace {

// Small gzip and PNG files read whole where their directory entries and
// the FAT put them: beyond its directories (the first few MiB of the data
// area) a FAT volume holds nothing else that is checked, so the rows
// further in, where parity rotations of three members differ only in the
// order of the data, had nothing to tell the rotations apart.
constexpr std::int64_t GzipFileBytes = 64 << 10;
// Compared with the size in the directory entry, so a larger file is dropped before its chain is
// followed.
constexpr std::int64_t PngFileBytes = 1 << 20;
constexpr std::size_t GzipFilesChecked = 256;
constexpr std::size_t PngFilesChecked = 16;
// Handed to the gzip check and to the PNG check separately, not as one sum they share.
constexpr std::int64_t FilesBytesRead = 4 << 20;

// Keeps no fields of its own: run and checkDirectories both decode the boot sector they are given,
// so a change to how a field is read belongs in both.
struct FatCheck : Check {
    bool run(std::int64_t base, Bytes boot);
    void checkDirectories(std::int64_t base, Bytes boot);
    // A chain's clusters, first to last (at most `most`), from the FAT at
    // `fat`.
    std::vector<std::int64_t> clusterChain(std::int64_t fat, bool fat32, std::int64_t first,
                                           std::size_t most = 64) const;
};

// The first cluster is taken as given and is in the result even when its own entry ends the chain.
// A FAT whose entries form a loop does no harm beyond repeated clusters, since `most` bounds the
// walk.
std::vector<std::int64_t> FatCheck::clusterChain(std::int64_t fat, bool fat32, std::int64_t first,
                                                 std::size_t most) const
{
    std::vector<std::int64_t> clusters{first};
    while (clusters.size() < most) {
        const std::int64_t c = clusters.back();
        const Buffer entry = v.read(fat + c * (fat32 ? 4 : 2), fat32 ? 4 : 2);
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number, so
        // they are masked off before the comparison.
        const std::int64_t next = fat32 ? (le32(entry, 0) & 0x0FFFFFFF) : le16(entry, 0);
        // Values below 2 mark free or reserved entries, and those from 0x0FFFFFF7 (0xFFF7 with
        // 16-bit entries) a bad cluster or the end of the chain; none of them names a cluster to
        // go on to.
        if (next < 2 || next >= (fat32 ? 0x0FFFFFF7 : 0xFFF7))
            break;
        clusters.push_back(next);
    }
    return clusters;
}

// False means that this is no FAT volume and leaves the result untouched, as nothing is recorded
// before the geometry passes. After that it returns true whatever the checks find.
bool FatCheck::run(std::int64_t base, Bytes boot)
{
    const std::int64_t bps = le16(boot, 11);
    const std::int64_t reserved = le16(boot, 14);
    const std::int64_t fats = boot[16];
    const std::int64_t fatSectors = le16(boot, 22) != 0 ? le16(boot, 22) : le32(boot, 36);
    const std::uint8_t media = boot[21];
    const bool fat32 = le16(boot, 22) == 0;
    const std::int64_t fat = base + reserved * bps;
    if ((bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) || fatSectors <= 0 ||
        fat + fats * fatSectors * bps > v.size())
        return false;
    out.evidence.push_back(std::string(fat32 ? "FAT32" : "FAT") + " boot sector at " +
                           v.placeText(base));
    // The low byte of the first FAT entry repeats the media byte of the boot sector, which ties
    // the FAT's position to it.
    const Buffer head = v.read(fat, 4);
    if (head[0] == media)
        good(fat, 4);
    else
        bad();
    checkDirectories(base, boot);
    if (fats < 2)
        return true;
    const std::int64_t second = fat + fatSectors * bps;
    // At most 8192 sectors of a copy are compared, in batches of 256; a FAT of 300 sectors takes
    // one batch of 256 and one of 44.
    const std::int64_t limit = std::min<std::int64_t>(fatSectors, 8192);
    constexpr std::int64_t Batch = 256;
    std::int64_t agree = 0, differ = 0, runStart = -1;
    for (std::int64_t first = 0; first < limit; first += Batch) {
        const std::int64_t count = std::min(Batch, limit - first);
        const Buffer a = v.read(fat + first * bps, count * bps);
        const Buffer b = v.read(second + first * bps, count * bps);
        for (std::int64_t s = 0; s < count; ++s) {
            const Bytes sa(a.data() + s * bps, static_cast<std::size_t>(bps));
            const Bytes sb(b.data() + s * bps, static_cast<std::size_t>(bps));
            const bool same = std::equal(sa.begin(), sa.end(), sb.begin());
            // Two sectors of zeros would agree at nearly any wrong place too, so they count
            // neither as agreement nor as difference, but they do end a run.
            const bool nonzero = !allZero(sa);
            const std::int64_t sector = first + s;
            if (same && nonzero) {
                ++agree;
                ++out.good;
                if (runStart < 0)
                    runStart = sector;
            } else {
                if (!same)
                    ++differ;
                // A run is confirmed once, in both copies, when it ends: if sectors 3 to 5 agree
                // and 6 is empty, three sectors from sector 3 are confirmed here.
                if (runStart >= 0) {
                    v.confirm(fat + runStart * bps, (sector - runStart) * bps);
                    v.confirm(second + runStart * bps, (sector - runStart) * bps);
                    runStart = -1;
                }
            }
        }
    }
    // A run that reaches the last sector compared has no later sector to end it, so it is
    // confirmed here.
    if (runStart >= 0) {
        v.confirm(fat + runStart * bps, (limit - runStart) * bps);
        v.confirm(second + runStart * bps, (limit - runStart) * bps);
    }
    out.bad += static_cast<int>(differ);
    if (agree > 0)
        out.evidence.push_back("the two FAT copies agree over " + std::to_string(agree) +
                               " sectors in use, from " + v.placeText(fat) + " and " +
                               v.placeText(second));
    if (differ > 0)
        out.problems.push_back("the two FAT copies differ in " + std::to_string(differ) +
                               " sectors");
    return true;
}

// Every subdirectory starts with "." naming its own first cluster and ".."
// naming its parent's; subdirectories lie all over the volume.
void FatCheck::checkDirectories(std::int64_t base, Bytes boot)
{
    const std::int64_t bps = le16(boot, 11);
    const std::int64_t spc = boot[13];
    const std::int64_t reserved = le16(boot, 14);
    const std::int64_t fats = boot[16];
    const std::int64_t rootEntries = le16(boot, 17);
    const std::int64_t fatSectors = le16(boot, 22) != 0 ? le16(boot, 22) : le32(boot, 36);
    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512 bytes. FAT32
    // records no root entries, which gives 0, and its data area begins right after the FATs.
    const std::int64_t rootSectors = (rootEntries * 32 + bps - 1) / bps;
    const std::int64_t rootStart = base + (reserved + fats * fatSectors) * bps;
    const std::int64_t data = rootStart + rootSectors * bps;
    const std::int64_t clusterSize = spc * bps;
    // Also keeps a zero cluster size from reaching the division in `extents`.
    if (clusterSize <= 0 || clusterSize > (1 << 21))
        return;
    // Cluster numbers start at 2, so cluster 2 lies at `data` and cluster 5 three clusters after
    // it.
    auto clusterAt = [&](std::int64_t cluster) { return data + (cluster - 2) * clusterSize; };
    auto clusterOf = [](Bytes entry) {
        return (static_cast<std::int64_t>(le16(entry, 20)) << 16) | le16(entry, 26);
    };
    // (first cluster, parent's first cluster; 0 for the root)
    std::deque<std::pair<std::int64_t, std::int64_t>> queue;
    // (first cluster, bytes) of small files named *.gz and *.png
    std::vector<std::pair<std::int64_t, std::int64_t>> gzipEntries, pngEntries;
    // Sorts the entries of one cluster, or of the fixed root, into subdirectories to visit and
    // files to check. `self` is the directory's first cluster, which its children must name in
    // their "..".
    auto addChildren = [&](Bytes dir, std::int64_t self) {
        for (std::size_t at = 0; at + 32 <= dir.size(); at += 32) {
            const Bytes entry = dir.subspan(at, 32);
            if (entry[0] == 0)
                break;
            // Deleted entries, "." and "..", and long name parts. Following the dot entries would
            // queue the directory itself and its parent again.
            if (entry[0] == 0xE5 || entry[0] == '.' || entry[11] == 0x0F)
                continue;
            // Neither a directory nor a volume label, hence a file. Labels fall through to the
            // next test and are dropped there.
            if (!(entry[11] & 0x18)) {
                const std::int64_t bytes = le32(entry, 28);
                const std::int64_t first = clusterOf(entry);
                if (first < 2 || bytes <= 0)
                    continue;
                if (hasText(entry, 8, "GZ ") && bytes <= GzipFileBytes && gzipEntries.size() < 4096)
                    gzipEntries.emplace_back(first, bytes);
                else if (hasText(entry, 8, "PNG") && bytes <= PngFileBytes &&
                         pngEntries.size() < 4096)
                    pngEntries.emplace_back(first, bytes);
                continue;
            }
            if (!(entry[11] & 0x10))
                continue;
            const std::int64_t child = clusterOf(entry);
            if (child >= 2 && queue.size() < 4096)
                queue.emplace_back(child, self);
        }
    };
    const bool fat32 = rootEntries == 0;
    const std::int64_t fat = base + reserved * bps;
    auto chain = [&](std::int64_t first, std::size_t most = 64) {
        return clusterChain(fat, fat32, first, most);
    };
    const std::int64_t rootCluster = fat32 ? le32(boot, 44) : 0;
    if (fat32)
        for (const std::int64_t c : chain(rootCluster))
            addChildren(v.read(clusterAt(c), clusterSize), 0);
    else
        addChildren(v.read(rootStart, rootSectors * bps), 0);
    int goodDirs = 0, badDirs = 0;
    // Bytes of directories read at most: a chain of clusters is followed
    // as the FAT says, and any FAT may say anything.
    std::int64_t budget = std::int64_t{32} << 20;
    // The walk keeps no list of clusters visited, so a tree that points back into itself ends only
    // by these bounds.
    for (int visited = 0; !queue.empty() && visited < 2048 && budget > 0; ++visited) {
        const auto [cluster, parent] = queue.front();
        queue.pop_front();
        const std::int64_t position = clusterAt(cluster);
        if (position + clusterSize > v.size())
            continue;
        const Buffer dir = v.read(position, clusterSize);
        budget -= clusterSize;
        // For a directory at cluster 9 listed by the one at cluster 5, "." must name 9 and ".."
        // must name 5.
        const bool dot = hasText(dir, 0, ".          ") && (dir[11] & 0x10) &&
                         clusterOf(Bytes(dir).subspan(0, 32)) == cluster;
        const bool dotDot = hasText(dir, 32, "..         ") && (dir[43] & 0x10) &&
                            (clusterOf(Bytes(dir).subspan(32, 32)) == parent ||
                             (parent == rootCluster && clusterOf(Bytes(dir).subspan(32, 32)) == 0));
        if (dot && dotDot) {
            ++goodDirs;
            good(position, 64);
            // Children are taken only from a directory that passed, so that a block of foreign
            // data does not fill the queue with false clusters.
            addChildren(dir, cluster);
            const std::vector<std::int64_t> clusters = chain(cluster);
            // The first cluster is already listed. Later ones hold no dot entries to test and are
            // read only for their children.
            for (std::size_t k = 1; k < clusters.size() && budget > 0; ++k) {
                addChildren(v.read(clusterAt(clusters[k]), clusterSize), cluster);
                budget -= clusterSize;
            }
        } else {
            ++badDirs;
            bad();
        }
    }
    // A file's bytes, cluster by cluster as its FAT chain runs, whole
    // clusters joined; none when the chain ends before the file does.
    auto extents = [&](std::int64_t first, std::int64_t bytes) {
        // With clusters of 4096 bytes, a file of 10000 bytes needs three; on clusters 5, 6 and 9
        // it becomes one extent of 8192 bytes and one of 1808.
        const std::size_t count = static_cast<std::size_t>((bytes + clusterSize - 1) / clusterSize);
        const std::vector<std::int64_t> clusters = chain(first, count);
        FileExtents file;
        if (clusters.size() < count)
            return file;
        for (const std::int64_t c : clusters) {
            const std::int64_t length = std::min(clusterSize, bytes);
            if (clusterAt(c) + length > v.size())
                return FileExtents{};
            if (!file.empty() && file.back().first + file.back().second == clusterAt(c))
                file.back().second += length;
            else
                file.emplace_back(clusterAt(c), length);
            bytes -= length;
        }
        return file;
    };
    auto filesOf = [&](const std::vector<std::pair<std::int64_t, std::int64_t>>& entries,
                       std::size_t keep) {
        std::vector<FileExtents> files;
        keep = std::min(keep, entries.size());
        for (std::size_t k = 0; k < keep; ++k) {
            // Spreads the choice over the whole list: of 1000 entries with 256 kept, the indexes
            // run 0, 3, 7 up to 996. An empty list makes `keep` zero, and the loop never divides
            // by it.
            const auto& [first, bytes] = entries[k * entries.size() / keep];
            if (FileExtents file = extents(first, bytes); !file.empty())
                files.push_back(std::move(file));
        }
        return files;
    };
    if (goodDirs > 0)
        out.evidence.push_back(std::to_string(goodDirs) +
                               " FAT directories begin with \".\" naming their own cluster");
    if (badDirs > 0)
        out.problems.push_back(std::to_string(badDirs) + " FAT directories not where their parent "
                                                         "points");
    checkGzipFiles(*this, filesOf(gzipEntries, GzipFilesChecked), GzipFilesChecked, FilesBytesRead,
                   "their FAT directory entries and cluster chains");
    checkPngFiles(*this, filesOf(pngEntries, PngFilesChecked), PngFilesChecked, FilesBytesRead,
                  "their FAT directory entries and cluster chains");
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
    // The FATs together must be smaller than the volume; the product is taken in 64 bits, as a
    // 32-bit size times two could wrap.
    return reserved >= 1 && (fats == 1 || fats == 2) && (media == 0xF0 || media >= 0xF8) &&
           total > 0 && fatSize > 0 && static_cast<std::uint64_t>(fatSize) * fats < total;
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (isFatBoot(s))
        found.push_back({le16(s, 22) == 0 ? "FAT32 boot sector" : "FAT boot sector", 0, 3, true});
}

// Reads the boot sector anew at `base` and tests it more loosely than isFatBoot; one or two FATs
// are required, since run compares no more than two copies.
bool check(Check& c, std::int64_t base)
{
    const Buffer boot = c.v.read(base, 512);
    if (!hasBootSignature(boot) || le16(boot, 11) < 512 || boot[16] < 1 || boot[16] > 2 ||
        (boot[0] != 0xEB && boot[0] != 0xE9))
        return false;
    return FatCheck{c}.run(base, boot);
}

} // namespace

// Without `extern` a const at namespace scope would be visible in this source file only.
extern const Format FatFormat{"FAT", false, anchors, check};

} // namespace quill::detect
