#include "detect/Checks.h"

#include "detect/Bytes.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

namespace quill::detect {
namespace {

using Buffer = std::vector<std::uint8_t>;

// The volume position `count` units of `unit` bytes after `base`, or -1
// when it lies past `limit` (the volume's end). Counts come from the
// members' bytes: the product must not wrap into a position that exists.
std::int64_t positionOf(std::int64_t base, std::uint64_t count, std::int64_t unit,
                        std::int64_t limit)
{
    if (unit <= 0 || base < 0 || base > limit ||
        count > static_cast<std::uint64_t>((limit - base) / unit))
        return -1;
    return base + static_cast<std::int64_t>(count) * unit;
}

std::string range(std::int64_t first, std::int64_t last)
{
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

// Counts structures that check out and those that do not, and confirms runs
// of good ones as whole ranges of the volume.
class Checker {
public:
    Checker(Volume& volume, Verdict& verdict) : v(volume), out(verdict) {}

    bool checkFileSystem(std::int64_t base, const std::string& where);
    bool checkPartitionTable();

private:
    bool checkNtfs(std::int64_t base, Bytes boot);
    bool checkFat(std::int64_t base, Bytes boot);
    void checkFatDirectories(std::int64_t base, Bytes boot);
    bool checkExfat(std::int64_t base, Bytes boot);
    bool checkExt(std::int64_t base);
    bool checkBtrfs(std::int64_t base);
    bool checkXfs(std::int64_t base, Bytes sb);

    void good(std::int64_t position, std::int64_t length)
    {
        ++out.good;
        v.confirm(position, length);
    }
    void bad() { ++out.bad; }

    Volume& v;
    Verdict& out;
};

// Records of one member after another, as "MFT records 0-15 on b.img
// continue with 16-31 on d.img".
class RunsByMember {
public:
    void add(std::int64_t number, std::size_t member)
    {
        if (!m_runs.empty() && m_runs.back().member == member)
            m_runs.back().last = number;
        else if (m_runs.size() < 8)
            m_runs.push_back(Run{number, number, member});
    }
    std::string text(const Volume& v, const std::string& what) const
    {
        if (m_runs.size() < 2)
            return {};
        const Run& a = m_runs[0];
        const Run& b = m_runs[1];
        std::string s = what + " " + range(a.first, a.last) + " on " + v.memberName(a.member) +
                        " continue with " + range(b.first, b.last) + " on " +
                        v.memberName(b.member);
        if (m_runs.size() > 2)
            s += ", then " + range(m_runs[2].first, m_runs[2].last) + " on " +
                 v.memberName(m_runs[2].member);
        return s;
    }

private:
    struct Run {
        std::int64_t first, last;
        std::size_t member;
    };
    std::vector<Run> m_runs;
};

bool Checker::checkNtfs(std::int64_t base, Bytes boot)
{
    const std::int64_t bps = le16(boot, 11);
    const std::uint8_t spcRaw = boot[13];
    // Above 0x80 the count is a power of two; no cluster is above 2 MiB.
    if (spcRaw > 0x80 && 256 - spcRaw > 12)
        return false;
    const std::int64_t spc = spcRaw <= 0x80 ? spcRaw : std::int64_t{1} << (256 - spcRaw);
    const std::int64_t cluster = bps * spc;
    const auto perRecord = static_cast<std::int8_t>(boot[64]);
    const std::int64_t recordSize =
        perRecord > 0 ? perRecord * cluster : std::int64_t{1} << std::min(-perRecord, 20);
    const std::int64_t mft = positionOf(base, le64(boot, 48), cluster, v.size());
    const std::int64_t mirror = positionOf(base, le64(boot, 56), cluster, v.size());
    if (cluster <= 0 || recordSize < 256 || recordSize > 65536 || mft <= base || mft >= v.size())
        return false;
    out.evidence.push_back("NTFS boot sector at " + v.placeText(base));

    constexpr std::int64_t MaxRecords = 8192;
    constexpr std::int64_t Batch = 256;
    RunsByMember runs;
    std::int64_t goodRecords = 0, badRecords = 0, runStart = -1, quiet = 0;
    std::int64_t lastGood = -1;
    for (std::int64_t first = 0; first < MaxRecords && quiet < 64; first += Batch) {
        const Buffer batch = v.read(mft + first * recordSize, Batch * recordSize);
        for (std::int64_t i = 0; i < Batch && quiet < 64; ++i) {
            const std::int64_t number = first + i;
            const Bytes r(batch.data() + i * recordSize, static_cast<std::size_t>(recordSize));
            bool ok = false;
            if (hasText(r, 0, "FILE")) {
                const std::size_t usa = le16(r, 4);
                const std::size_t count = le16(r, 6);
                ok = usa >= 0x30 && usa + 2 * count <= r.size() &&
                     count == static_cast<std::size_t>(recordSize / 512 + 1) &&
                     le32(r, 0x2C) == static_cast<std::uint32_t>(number);
                for (std::size_t k = 1; ok && k < count; ++k)
                    ok = le16(r, k * 512 - 2) == le16(r, usa);
                // Formatting leaves some reserved records numbered 0: they
                // show nothing either way.
                if (!ok && le32(r, 0x2C) != 0)
                    ++badRecords;
                quiet = 0;
            } else {
                ++quiet;
            }
            const std::int64_t at = mft + number * recordSize;
            if (ok) {
                ++goodRecords;
                ++out.good;
                runs.add(number, v.memberAt(at));
                if (runStart < 0)
                    runStart = at;
                lastGood = number;
            } else if (runStart >= 0) {
                v.confirm(runStart, at - runStart);
                runStart = -1;
            }
        }
    }
    if (runStart >= 0)
        v.confirm(runStart, mft + (lastGood + 1) * recordSize - runStart);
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

bool Checker::checkFat(std::int64_t base, Bytes boot)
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
    const Buffer head = v.read(fat, 4);
    if (head[0] == media)
        good(fat, 4);
    else
        bad();
    checkFatDirectories(base, boot);
    if (fats < 2)
        return true;
    const std::int64_t second = fat + fatSectors * bps;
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
                if (runStart >= 0) {
                    v.confirm(fat + runStart * bps, (sector - runStart) * bps);
                    v.confirm(second + runStart * bps, (sector - runStart) * bps);
                    runStart = -1;
                }
            }
        }
    }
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
void Checker::checkFatDirectories(std::int64_t base, Bytes boot)
{
    const std::int64_t bps = le16(boot, 11);
    const std::int64_t spc = boot[13];
    const std::int64_t reserved = le16(boot, 14);
    const std::int64_t fats = boot[16];
    const std::int64_t rootEntries = le16(boot, 17);
    const std::int64_t fatSectors = le16(boot, 22) != 0 ? le16(boot, 22) : le32(boot, 36);
    const std::int64_t rootSectors = (rootEntries * 32 + bps - 1) / bps;
    const std::int64_t rootStart = base + (reserved + fats * fatSectors) * bps;
    const std::int64_t data = rootStart + rootSectors * bps;
    const std::int64_t clusterSize = spc * bps;
    if (clusterSize <= 0 || clusterSize > (1 << 21))
        return;
    auto clusterAt = [&](std::int64_t cluster) { return data + (cluster - 2) * clusterSize; };
    auto clusterOf = [](Bytes entry) {
        return (static_cast<std::int64_t>(le16(entry, 20)) << 16) | le16(entry, 26);
    };
    // (first cluster, parent's first cluster; 0 for the root)
    std::deque<std::pair<std::int64_t, std::int64_t>> queue;
    auto addChildren = [&](Bytes dir, std::int64_t self) {
        for (std::size_t at = 0; at + 32 <= dir.size(); at += 32) {
            const Bytes entry = dir.subspan(at, 32);
            if (entry[0] == 0)
                break;
            if (entry[0] == 0xE5 || entry[0] == '.' || entry[11] == 0x0F || !(entry[11] & 0x10))
                continue;
            const std::int64_t child = clusterOf(entry);
            if (child >= 2 && queue.size() < 4096)
                queue.emplace_back(child, self);
        }
    };
    const bool fat32 = rootEntries == 0;
    const std::int64_t fat = base + reserved * bps;
    // A directory's clusters, first to last (at most 64), from the FAT.
    auto chain = [&](std::int64_t first) {
        std::vector<std::int64_t> clusters{first};
        while (clusters.size() < 64) {
            const std::int64_t c = clusters.back();
            const Buffer entry = v.read(fat + c * (fat32 ? 4 : 2), fat32 ? 4 : 2);
            const std::int64_t next = fat32 ? (le32(entry, 0) & 0x0FFFFFFF) : le16(entry, 0);
            if (next < 2 || next >= (fat32 ? 0x0FFFFFF7 : 0xFFF7))
                break;
            clusters.push_back(next);
        }
        return clusters;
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
    for (int visited = 0; !queue.empty() && visited < 2048 && budget > 0; ++visited) {
        const auto [cluster, parent] = queue.front();
        queue.pop_front();
        const std::int64_t position = clusterAt(cluster);
        if (position + clusterSize > v.size())
            continue;
        const Buffer dir = v.read(position, clusterSize);
        budget -= clusterSize;
        const bool dot = hasText(dir, 0, ".          ") && (dir[11] & 0x10) &&
                         clusterOf(Bytes(dir).subspan(0, 32)) == cluster;
        const bool dotDot = hasText(dir, 32, "..         ") && (dir[43] & 0x10) &&
                            (clusterOf(Bytes(dir).subspan(32, 32)) == parent ||
                             (parent == rootCluster && clusterOf(Bytes(dir).subspan(32, 32)) == 0));
        if (dot && dotDot) {
            ++goodDirs;
            good(position, 64);
            addChildren(dir, cluster);
            const std::vector<std::int64_t> clusters = chain(cluster);
            for (std::size_t k = 1; k < clusters.size() && budget > 0; ++k) {
                addChildren(v.read(clusterAt(clusters[k]), clusterSize), cluster);
                budget -= clusterSize;
            }
        } else {
            ++badDirs;
            bad();
        }
    }
    if (goodDirs > 0)
        out.evidence.push_back(std::to_string(goodDirs) +
                               " FAT directories begin with \".\" naming their own cluster");
    if (badDirs > 0)
        out.problems.push_back(std::to_string(badDirs) + " FAT directories not where their parent "
                                                         "points");
}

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

bool Checker::checkExfat(std::int64_t base, Bytes boot)
{
    const unsigned bpsShift = boot[108];
    const unsigned spcShift = boot[109];
    if (bpsShift < 9 || bpsShift > 12 || spcShift > 25 - bpsShift)
        return false;
    const std::int64_t bps = std::int64_t{1} << bpsShift;
    const std::int64_t clusterSize = bps << spcShift;
    out.evidence.push_back("exFAT boot sector at " + v.placeText(base));
    const Buffer region = v.read(base, 24 * bps);
    const std::uint32_t sum = exfatBootChecksum(region, static_cast<std::size_t>(bps));
    if (le32(region, static_cast<std::size_t>(11 * bps)) == sum &&
        le32(region, static_cast<std::size_t>(12 * bps - 4)) == sum) {
        good(base, 12 * bps);
        out.evidence.push_back("exFAT boot region checksum matches");
    } else {
        bad();
    }
    if (std::equal(region.begin(), region.begin() + 12 * bps, region.begin() + 12 * bps))
        good(base, 24 * bps);
    else
        bad();
    const std::int64_t fat = base + static_cast<std::int64_t>(le32(boot, 80)) * bps;
    if (le32(v.read(fat, 4), 0) == 0xFFFFFFF8u)
        good(fat, 4);
    else
        bad();
    const std::int64_t heap = base + static_cast<std::int64_t>(le32(boot, 88)) * bps;
    const std::int64_t root = heap + (static_cast<std::int64_t>(le32(boot, 96)) - 2) * clusterSize;
    const Buffer dir = v.read(root, std::min<std::int64_t>(clusterSize, 1 << 20));
    int sets = 0;
    for (std::size_t at = 0; at + 32 <= dir.size(); at += 32) {
        const std::uint8_t type = dir[at];
        if (type == 0)
            break;
        if (type == 0x85) {
            const std::size_t length = (std::size_t{dir[at + 1]} + 1) * 32;
            if (at + length > dir.size())
                break;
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

// The groups after the first that keep a backup superblock, in order:
// with sparse_super 1 and the powers of 3, 5 and 7, with sparse_super2 the
// two the superblock names, else every group (the first 64). Never walks
// the group count itself, which a damaged superblock can make anything.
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
                if (g > groups / power)
                    break;
            }
    } else {
        for (std::int64_t g = 1; g < groups && g <= 64; ++g)
            list.push_back(g);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

bool Checker::checkExt(std::int64_t base)
{
    const Buffer sb = v.read(base + 1024, 1024);
    if (le16(sb, 56) != 0xEF53 || le32(sb, 24) > 6)
        return false;
    const std::int64_t bs = std::int64_t{1024} << le32(sb, 24);
    const std::int64_t bpg = le32(sb, 32);
    const std::int64_t ipg = le32(sb, 40);
    const std::int64_t firstData = le32(sb, 20);
    const std::uint32_t incompat = le32(sb, 96);
    const std::uint32_t roCompat = le32(sb, 100);
    const bool is64 = (incompat & 0x80) != 0;
    std::int64_t blocks = le32(sb, 4);
    if (is64)
        blocks |= static_cast<std::int64_t>(le32(sb, 0x150)) << 32;
    const std::int64_t descSize = is64 && le16(sb, 254) >= 32 ? le16(sb, 254) : 32;
    const std::int64_t inodeSize = le32(sb, 76) >= 1 ? le16(sb, 88) : 128;
    if (bpg <= 0 || ipg <= 0 || blocks <= firstData || inodeSize < 128)
        return false;
    const std::int64_t groups = (blocks - firstData + bpg - 1) / bpg;
    const bool csum = (roCompat & 0x400) != 0;
    const bool gdtCsum = csum || (roCompat & 0x10) != 0;
    const bool sparse = (roCompat & 1) != 0;
    const bool sparse2 = (le32(sb, 92) & 0x200) != 0;
    const Bytes uuid = Bytes(sb).subspan(0x68, 16);
    const std::uint32_t seed = (incompat & 0x2000) ? le32(sb, 0x270) : crc32cRaw(~0u, uuid);
    out.evidence.push_back("ext superblock at " + v.placeText(base + 1024));
    if (csum) {
        if (crc32cRaw(~0u, Bytes(sb).first(0x3FC)) == le32(sb, 0x3FC))
            good(base + 1024, 1024);
        else
            bad();
    }

    // Group descriptors: their checksums include the group number.
    const std::int64_t gdt = base + (firstData + 1) * bs;
    const Buffer descs = v.read(gdt, std::min<std::int64_t>(groups, (1 << 20) / descSize) * descSize);
    const std::int64_t descCount = static_cast<std::int64_t>(descs.size()) / descSize;
    auto field = [&](std::int64_t g, std::size_t lo, std::size_t hi, bool wide) {
        const Bytes d(descs.data() + g * descSize, static_cast<std::size_t>(descSize));
        std::int64_t value = wide ? le32(d, lo) : le16(d, lo);
        if (is64 && descSize >= 64)
            value |= wide ? static_cast<std::int64_t>(le32(d, hi)) << 32
                          : static_cast<std::int64_t>(le16(d, hi)) << 16;
        return value;
    };
    int descGood = 0;
    if (csum) {
        std::int64_t runStart = -1;
        for (std::int64_t g = 0; g < descCount; ++g) {
            const Bytes d(descs.data() + g * descSize, static_cast<std::size_t>(descSize));
            std::uint8_t number[4];
            for (int k = 0; k < 4; ++k)
                number[k] = static_cast<std::uint8_t>(g >> (8 * k));
            std::uint32_t c = crc32cRaw(seed, Bytes(number, 4));
            c = crc32cRaw(c, d.first(0x1E));
            const std::uint8_t zero[2] = {0, 0};
            c = crc32cRaw(c, Bytes(zero, 2));
            if (descSize > 0x20)
                c = crc32cRaw(c, d.subspan(0x20));
            if ((c & 0xFFFF) == le16(d, 0x1E)) {
                ++descGood;
                ++out.good;
                if (runStart < 0)
                    runStart = g;
            } else {
                bad();
                if (runStart >= 0)
                    v.confirm(gdt + runStart * descSize, (g - runStart) * descSize);
                runStart = -1;
            }
        }
        if (runStart >= 0)
            v.confirm(gdt + runStart * descSize, (descCount - runStart) * descSize);
        if (descGood > 0)
            out.evidence.push_back(std::to_string(descGood) + " of " + std::to_string(descCount) +
                                   " ext group descriptors match their checksums");
    } else {
        for (std::int64_t g = 0; g < descCount; ++g)
            if (field(g, 8, 0x28, true) >= blocks || field(g, 0, 0x20, true) >= blocks)
                bad();
    }

    // Backup superblocks name their own group; the descriptor table after
    // each repeats the primary one.
    std::vector<std::int64_t> backups;
    for (const std::int64_t g : backupGroups(sb, groups, sparse, sparse2)) {
        // Only the groups that lie in the volume: the count is read from it.
        const std::int64_t groupBlock = positionOf(firstData, static_cast<std::uint64_t>(g), bpg,
                                                   std::numeric_limits<std::int64_t>::max());
        const std::int64_t start =
            groupBlock < 0 ? -1 : positionOf(base, static_cast<std::uint64_t>(groupBlock), bs, v.size());
        if (start < 0 || start + 1024 > v.size() || backups.size() >= 32)
            break;
        const Buffer copy = v.read(start, 1024);
        if (le16(copy, 56) == 0xEF53 && le16(copy, 90) == g &&
            std::equal(uuid.begin(), uuid.end(), copy.begin() + 0x68)) {
            good(start, 1024);
            backups.push_back(g);
            const std::int64_t table = start + (bs == 1024 ? 1024 : bs);
            const std::int64_t compare = std::min<std::int64_t>(descCount, bs / descSize);
            const Buffer copyDescs = v.read(table, compare * descSize);
            bool same = compare > 0;
            for (std::int64_t k = 0; same && k < compare; ++k)
                same = std::equal(descs.begin() + k * descSize, descs.begin() + k * descSize + 12,
                                  copyDescs.begin() + k * descSize);
            if (same)
                good(table, compare * descSize);
            else
                bad();
        } else {
            bad();
        }
    }
    if (!backups.empty()) {
        std::string list;
        for (const std::int64_t g : backups)
            list += (list.empty() ? "" : ", ") + std::to_string(g);
        out.evidence.push_back("ext backup superblocks of groups " + list +
                               " in place, each naming its group");
    }

    // Inodes carry a checksum over their own number.
    struct Directory {
        std::int64_t number;
        std::uint32_t generation;
        Buffer extents;
    };
    std::vector<Directory> directories;
    if (csum) {
        std::int64_t budget = 4 << 20, goodInodes = 0, badInodes = 0;
        RunsByMember runs;
        for (std::int64_t g = 0; g < descCount && budget > 0; ++g) {
            const std::int64_t unused = gdtCsum ? field(g, 0x1C, 0x32, false) : 0;
            const std::int64_t used = std::clamp<std::int64_t>(ipg - unused, 0, ipg);
            const std::int64_t tableBlock = field(g, 8, 0x28, true);
            if (used == 0 || tableBlock <= 0 || tableBlock >= blocks)
                continue;
            const std::int64_t count = std::min(used, budget / inodeSize);
            const std::int64_t table =
                positionOf(base, static_cast<std::uint64_t>(tableBlock), bs, v.size());
            if (table < 0)
                continue;
            const Buffer inodes = v.read(table, count * inodeSize);
            budget -= count * inodeSize;
            std::int64_t runStart = -1;
            for (std::int64_t j = 0; j <= count; ++j) {
                bool ok = false, checked = false;
                if (j < count) {
                    const Bytes raw(inodes.data() + j * inodeSize,
                                    static_cast<std::size_t>(inodeSize));
                    if (!allZero(raw)) {
                        checked = true;
                        const std::int64_t number = g * ipg + j + 1;
                        std::uint8_t le4[4];
                        for (int k = 0; k < 4; ++k)
                            le4[k] = static_cast<std::uint8_t>(number >> (8 * k));
                        std::uint32_t c = crc32cRaw(seed, Bytes(le4, 4));
                        c = crc32cRaw(c, raw.subspan(0x64, 4));
                        const std::uint8_t zero[2] = {0, 0};
                        c = crc32cRaw(c, raw.first(0x7C));
                        c = crc32cRaw(c, Bytes(zero, 2));
                        c = crc32cRaw(c, raw.subspan(0x7E, 2));
                        bool wide = false;
                        if (inodeSize > 128) {
                            c = crc32cRaw(c, raw.subspan(128, 2));
                            wide = le16(raw, 128) >= 4;
                            std::size_t at = 0x82;
                            if (wide) {
                                c = crc32cRaw(c, Bytes(zero, 2));
                                at += 2;
                            }
                            c = crc32cRaw(c, raw.subspan(at));
                        }
                        const std::uint32_t stored =
                            wide ? (le16(raw, 0x7C) | (std::uint32_t{le16(raw, 0x82)} << 16))
                                 : le16(raw, 0x7C);
                        ok = wide ? c == stored : (c & 0xFFFF) == stored;
                        if (ok) {
                            runs.add(number, v.memberAt(table + j * inodeSize));
                            // Directories with an extent tree: their blocks
                            // are checked below.
                            if ((le16(raw, 0) & 0xF000) == 0x4000 && (le32(raw, 0x20) & 0x80000) &&
                                directories.size() < 4096)
                                directories.push_back(
                                    Directory{number, le32(raw, 0x64),
                                              Buffer(raw.begin() + 0x28, raw.begin() + 0x28 + 60)});
                        }
                    }
                }
                if (ok) {
                    ++goodInodes;
                    ++out.good;
                    if (runStart < 0)
                        runStart = j;
                } else {
                    if (checked)
                        ++badInodes;
                    if (runStart >= 0)
                        v.confirm(table + runStart * inodeSize, (j - runStart) * inodeSize);
                    runStart = -1;
                }
            }
        }
        out.bad += static_cast<int>(badInodes);
        if (goodInodes > 0) {
            out.evidence.push_back(std::to_string(goodInodes) +
                                   " ext inodes match checksums over their own numbers");
            if (const std::string text = runs.text(v, "ext inodes"); !text.empty())
                out.evidence.push_back(text);
        }
        if (badInodes > 0)
            out.problems.push_back(std::to_string(badInodes) + " ext inodes fail their checksums");
    }

    // Directory blocks end in a checksum over their directory's inode
    // number; they lie all over the volume.
    int goodBlocks = 0, badBlocks = 0;
    std::int64_t budget = 2048;
    for (const Directory& dir : directories) {
        const Bytes header(dir.extents);
        if (le16(header, 0) != 0xF30A || le16(header, 6) != 0)
            continue;
        std::uint8_t le4[4];
        for (int k = 0; k < 4; ++k)
            le4[k] = static_cast<std::uint8_t>(dir.number >> (8 * k));
        std::uint32_t dirSeed = crc32cRaw(seed, Bytes(le4, 4));
        for (int k = 0; k < 4; ++k)
            le4[k] = static_cast<std::uint8_t>(dir.generation >> (8 * k));
        dirSeed = crc32cRaw(dirSeed, Bytes(le4, 4));
        const std::size_t entries = std::min<std::size_t>(le16(header, 2), 4);
        for (std::size_t e = 0; e < entries && budget > 0; ++e) {
            const std::size_t at = 12 + e * 12;
            const std::int64_t length = std::min<std::int64_t>(le16(header, at + 4) & 0x7FFF, 64);
            const std::int64_t start =
                (static_cast<std::int64_t>(le16(header, at + 6)) << 32) | le32(header, at + 8);
            for (std::int64_t k = 0; k < length && budget > 0; ++k, --budget) {
                if (start + k <= 0 || start + k >= blocks)
                    break;
                const std::int64_t position =
                    positionOf(base, static_cast<std::uint64_t>(start + k), bs, v.size());
                if (position < 0)
                    break;
                const Buffer block = v.read(position, bs);
                const std::size_t tail = static_cast<std::size_t>(bs - 12);
                if (le32(block, tail) != 0 || le16(block, tail + 4) != 12 ||
                    block[tail + 7] != 0xDE)
                    continue; // no checksum tail (an index block, or not a directory block)
                if (crc32cRaw(dirSeed, Bytes(block).first(tail)) == le32(block, tail + 8)) {
                    ++goodBlocks;
                    good(position, bs);
                } else {
                    ++badBlocks;
                    bad();
                }
            }
        }
    }
    if (goodBlocks > 0)
        out.evidence.push_back(std::to_string(goodBlocks) +
                               " ext directory blocks match checksums over their directory's "
                               "inode number");
    if (badBlocks > 0)
        out.problems.push_back(std::to_string(badBlocks) +
                               " ext directory blocks fail their checksums");
    return true;
}

bool Checker::checkBtrfs(std::int64_t base)
{
    const Buffer sb = v.read(base + 65536, 4096);
    if (!hasText(sb, 64, "_BHRfS_M"))
        return false;
    auto checksumOk = [](Bytes block) {
        return ~crc32cRaw(~0u, block.subspan(0x20)) == le32(block, 0);
    };
    out.evidence.push_back("btrfs superblock at " + v.placeText(base + 65536));
    const bool crcType = le16(sb, 0xC4) == 0;
    if (crcType) {
        if (checksumOk(sb))
            good(base + 65536, 4096);
        else
            bad();
    }
    const Bytes fsid = Bytes(sb).subspan(0x20, 16);
    const std::int64_t mirror = base + (std::int64_t{64} << 20);
    if (mirror + 4096 <= v.size()) {
        const Buffer copy = v.read(mirror, 4096);
        if (hasText(copy, 64, "_BHRfS_M") && le64(copy, 48) == (64u << 20) &&
            std::equal(fsid.begin(), fsid.end(), copy.begin() + 0x20) &&
            (!crcType || checksumOk(copy))) {
            good(mirror, 4096);
            out.evidence.push_back("btrfs superblock copy at " + v.placeText(mirror));
        } else {
            bad();
        }
    }
    if (!crcType)
        return true;
    const std::int64_t nodeSize = le32(sb, 0x94);
    if (nodeSize < 4096 || nodeSize > 65536)
        return true;
    // Logical to physical, from the chunks the superblock and the chunk tree
    // describe (first stripe: single and DUP profiles).
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>
        chunks; // logical -> length, physical
    auto addChunk = [&](std::uint64_t logical, Bytes item) {
        if (item.size() < 48 + 32 || chunks.size() >= 4096)
            return;
        chunks[logical] = {le64(item, 0), le64(item, 48 + 8)};
    };
    const std::size_t arraySize = std::min<std::size_t>(le32(sb, 0xA0), 2048);
    for (std::size_t at = 0x32B; at + 17 + 48 <= 0x32B + arraySize;) {
        const std::size_t stripes = le16(sb, at + 17 + 44);
        const std::size_t length = 48 + 32 * stripes;
        addChunk(le64(sb, at + 9), Bytes(sb).subspan(at + 17, length));
        at += 17 + length;
    }
    // The volume position of a logical address, or -1 when no chunk maps it
    // or it maps past the volume's end.
    auto physical = [&](std::uint64_t logical) -> std::int64_t {
        auto it = chunks.upper_bound(logical);
        if (it == chunks.begin())
            return -1;
        --it;
        const std::uint64_t within = logical - it->first;
        if (within >= it->second.first)
            return -1;
        const std::int64_t start = positionOf(base, it->second.second, 1, v.size());
        return start < 0 ? -1 : positionOf(start, within, 1, v.size());
    };
    std::deque<std::uint64_t> queue{le64(sb, 0x58), le64(sb, 0x50)};
    // Tree roots read before the chunk tree leaf that maps them wait once.
    std::deque<std::uint64_t> deferred;
    bool retried = false;
    int nodes = 0, goodNodes = 0;
    while (nodes < 512) {
        if (queue.empty()) {
            if (retried || deferred.empty())
                break;
            queue.swap(deferred);
            retried = true;
        }
        const std::uint64_t logical = queue.front();
        queue.pop_front();
        const std::int64_t at = physical(logical);
        if (at < 0) {
            if (!retried)
                deferred.push_back(logical);
            continue;
        }
        ++nodes;
        const Buffer node = v.read(at, nodeSize);
        if (!checksumOk(node) || le64(node, 0x30) != logical ||
            !std::equal(fsid.begin(), fsid.end(), node.begin() + 0x20)) {
            bad();
            continue;
        }
        ++goodNodes;
        good(at, nodeSize);
        const std::uint32_t items = le32(node, 0x60);
        const std::uint8_t level = node[0x64];
        for (std::uint32_t i = 0; i < items && i < 1024; ++i) {
            if (level > 0) {
                const std::size_t p = 101 + std::size_t{i} * 33;
                if (p + 33 <= node.size())
                    queue.push_back(le64(node, p + 17));
                continue;
            }
            const std::size_t p = 101 + std::size_t{i} * 25;
            if (p + 25 > node.size())
                break;
            const std::uint8_t type = node[p + 8];
            const std::size_t dataAt = 101 + le32(node, p + 17);
            const std::size_t dataSize = le32(node, p + 21);
            if (dataAt + dataSize > node.size())
                continue;
            const Bytes data = Bytes(node).subspan(dataAt, dataSize);
            if (type == 228) // chunk item
                addChunk(le64(node, p + 9), data);
            else if (type == 132 && dataSize >= 184) // root item
                queue.push_back(le64(data, 176));
        }
    }
    if (goodNodes > 0)
        out.evidence.push_back(std::to_string(goodNodes) +
                               " btrfs tree blocks found where their recorded address puts them");
    return true;
}

bool Checker::checkXfs(std::int64_t base, Bytes sb)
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
    return true;
}

bool Checker::checkFileSystem(std::int64_t base, const std::string& where)
{
    const Buffer boot = v.read(base, 512);
    const std::size_t before = out.evidence.size();
    bool parsed = false;
    if (boot[510] == 0x55 && boot[511] == 0xAA && hasText(boot, 3, "NTFS    "))
        parsed = checkNtfs(base, boot);
    else if (boot[510] == 0x55 && boot[511] == 0xAA && hasText(boot, 3, "EXFAT   "))
        parsed = checkExfat(base, boot);
    else if (hasText(boot, 0, "XFSB"))
        parsed = checkXfs(base, boot);
    else if (hasText(boot, 0, "LUKS\xba\xbe")) {
        out.evidence.push_back("LUKS header at " + v.placeText(base));
        parsed = true;
    } else if (boot[510] == 0x55 && boot[511] == 0xAA && le16(boot, 11) >= 512 && boot[16] >= 1 &&
               boot[16] <= 2 && (boot[0] == 0xEB || boot[0] == 0xE9))
        parsed = checkFat(base, boot);
    if (!parsed)
        parsed = checkExt(base);
    if (!parsed)
        parsed = checkBtrfs(base);
    if (parsed && !where.empty() && before < out.evidence.size())
        out.evidence[before] += " (" + where + ")";
    return parsed;
}

bool Checker::checkPartitionTable()
{
    const Buffer head = v.read(0, 1024);
    const Bytes mbr(head.data(), 512);
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return false;
    std::vector<std::pair<std::int64_t, std::string>> partitions;
    bool table = false;
    if (hasText(head, 512, "EFI PART")) {
        const Bytes h = Bytes(head).subspan(512, 512);
        const std::uint32_t size = le32(h, 12);
        if (size < 92 || size > 512)
            return false;
        Buffer copy(h.begin(), h.begin() + size);
        std::fill_n(copy.begin() + 16, 4, 0);
        if (crc32(copy) != le32(h, 16)) {
            bad();
            return false;
        }
        table = true;
        good(512, size);
        out.evidence.push_back("GPT header at " + v.placeText(512) + ", checksum matches");
        const std::int64_t entries = positionOf(0, le64(h, 72), 512, v.size());
        const std::int64_t count = le32(h, 80);
        const std::int64_t entrySize = le32(h, 84);
        if (entries > 0 && entrySize >= 128 && entrySize <= 4096 &&
            count <= (1 << 20) / entrySize) {
            const Buffer array = v.read(entries, count * entrySize);
            if (crc32(array) == le32(h, 88)) {
                good(entries, count * entrySize);
                out.evidence.push_back("GPT partition entries at " + v.placeText(entries) +
                                       ", checksum matches");
                for (std::int64_t i = 0; i < count && partitions.size() < 8; ++i) {
                    const Bytes e = Bytes(array).subspan(static_cast<std::size_t>(i * entrySize),
                                                         static_cast<std::size_t>(entrySize));
                    if (!allZero(e.first(16)))
                        partitions.emplace_back(positionOf(0, le64(e, 32), 512, v.size()),
                                                "partition " + std::to_string(i + 1));
                }
            } else {
                bad();
            }
        }
        const std::int64_t backup = positionOf(0, le64(h, 32), 512, v.size());
        if (backup > 0 && backup + 512 <= v.size()) {
            const Buffer b = v.read(backup, 512);
            Buffer bcopy(b.begin(), b.begin() + size);
            std::fill_n(bcopy.begin() + 16, 4, 0);
            if (hasText(b, 0, "EFI PART") && crc32(bcopy) == le32(b, 16)) {
                good(backup, size);
                out.evidence.push_back("backup GPT header at " + v.placeText(backup));
            }
        }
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
        if (checkFileSystem(start, name))
            ++parsed;
    }
    // A table alone is mostly zeros, which any member supplies alike: the
    // file system it points to must parse as well.
    return parsed > 0 || (table && inside == 0);
}

} // namespace

Verdict checkVolume(Volume& volume)
{
    Verdict verdict;
    Checker checker(volume, verdict);
    verdict.anchored = checker.checkPartitionTable() || checker.checkFileSystem(0, {});
    return verdict;
}

} // namespace quill::detect
