#include "detect/Format.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace quill::detect {
namespace {

// What a directory entry set says of the file or directory it names.
struct Entry {
    bool directory = false;
    bool noFatChain = false; // its clusters follow one another, the FAT says nothing
    std::uint32_t firstCluster = 0;
    std::uint64_t length = 0;
    std::uint64_t validLength = 0;
    std::string name; // lower case, as far as it is ASCII
};

std::uint16_t setChecksum(Bytes set)
{
    std::uint16_t check = 0;
    for (std::size_t i = 0; i < set.size(); ++i)
        if (i != 2 && i != 3)
            check = static_cast<std::uint16_t>(((check & 1) ? 0x8000 : 0) + (check >> 1) + set[i]);
    return check;
}

// The entry set `set` (a file entry and its secondary entries) under its
// checksum, with a stream extension entry second; false when it does not
// check out.
bool readSet(Bytes set, Entry& entry)
{
    const std::size_t count = set[1];
    if (set.size() != (count + 1) * 32 || count < 2 || setChecksum(set) != le16(set, 2) ||
        set[32] != 0xC0)
        return false;
    entry.directory = (le16(set, 4) & 0x10) != 0;
    entry.noFatChain = (set[33] & 0x02) != 0;
    entry.firstCluster = le32(set, 52);
    entry.validLength = le64(set, 40);
    entry.length = le64(set, 56);
    const std::size_t nameLength = set[35];
    for (std::size_t i = 0; i < nameLength; ++i) {
        const std::size_t e = 2 + i / 15, within = i % 15;
        if (e > count)
            break;
        const std::uint16_t unit = le16(set, e * 32 + 2 + within * 2);
        entry.name += unit < 0x80 ? static_cast<char>(std::tolower(unit)) : '?';
    }
    return true;
}

struct ExfatCheck : Check {
    bool run(std::int64_t base, Bytes boot);

    // The volume position of cluster `c`, -1 when the heap has no such
    // cluster.
    std::int64_t clusterAt(std::uint32_t c) const;
    // Where the `length` bytes from `first` lie, merged where clusters
    // follow one another: contiguous, or cluster by cluster as the FAT
    // chains them. Empty when a cluster is out of the heap or the chain
    // ends early.
    FileExtents extents(std::uint32_t first, std::uint64_t length, bool noFatChain) const;
    // The up-case table that root entry `e` points to, under its checksum.
    void checkUpCase(Bytes e);
    // Walks the directories from the root, checking each entry set under
    // its checksum where its directory's clusters put it.
    void checkDirectories(std::uint32_t rootCluster);

    std::int64_t m_heap = 0;
    std::int64_t m_clusterSize = 0;
    std::uint32_t m_clusters = 0;
    Buffer m_fat; // as much of the FAT as the clusters use, at most FatBytes
};

constexpr std::int64_t FatBytes = 4 << 20;
// Directory bytes read at most, and directories.
constexpr std::int64_t DirectoryBytes = 4 << 20;
constexpr int MaxDirectories = 1024;
// Small gzip files checked: at most this many, each at most SmallFile.
constexpr std::size_t GzipFiles = 256;
constexpr std::uint64_t SmallFile = 64 * 1024;
constexpr std::int64_t GzipBytes = 4 << 20;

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

std::int64_t ExfatCheck::clusterAt(std::uint32_t c) const
{
    if (c < 2 || c - 2 >= m_clusters)
        return -1;
    const std::int64_t at = positionOf(m_heap, c - 2, m_clusterSize, v.size());
    return at >= 0 && at + m_clusterSize <= v.size() ? at : -1;
}

FileExtents ExfatCheck::extents(std::uint32_t first, std::uint64_t length, bool noFatChain) const
{
    FileExtents found;
    const auto size = static_cast<std::uint64_t>(m_clusterSize);
    const std::uint64_t count = (length + size - 1) / size;
    if (count == 0 || count > m_clusters)
        return {};
    std::uint32_t c = first;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::int64_t at = clusterAt(c);
        if (at < 0)
            return {};
        const auto take = static_cast<std::int64_t>(std::min(size, length - k * size));
        if (!found.empty() && found.back().first + found.back().second == at)
            found.back().second += take;
        else
            found.emplace_back(at, take);
        if (k + 1 == count)
            break;
        if (noFatChain) {
            ++c;
        } else {
            if (std::size_t{c} * 4 + 4 > m_fat.size())
                return {};
            c = le32(m_fat, std::size_t{c} * 4);
        }
    }
    return found;
}

void ExfatCheck::checkUpCase(Bytes e)
{
    const std::uint64_t length = le64(e, 24);
    const std::int64_t table = clusterAt(le32(e, 20));
    if (table < 0 || length == 0 || length > (1 << 20))
        return;
    const Buffer t = v.read(table, static_cast<std::int64_t>(length));
    std::uint32_t check = 0;
    for (const std::uint8_t byte : t)
        check = ((check & 1) ? 0x80000000u : 0u) + (check >> 1) + byte;
    if (check == le32(e, 4)) {
        good(table, static_cast<std::int64_t>(length));
        out.evidence.push_back("exFAT up-case table checksum matches at " + v.placeText(table));
    } else {
        bad();
    }
}

void ExfatCheck::checkDirectories(std::uint32_t rootCluster)
{
    struct Pending {
        std::uint32_t cluster;
        std::uint64_t length;
        bool noFatChain;
        bool root;
    };
    // The root's length is its chain's: followed up to 1 MiB.
    std::deque<Pending> queue{{rootCluster, std::uint64_t{1} << 20, false, true}};
    std::vector<FileExtents> gzipFiles;
    std::int64_t budget = DirectoryBytes;
    int sets = 0, broken = 0, dirs = 0, misplaced = 0;
    for (int visited = 0; !queue.empty() && visited < MaxDirectories && budget > 0; ++visited) {
        const Pending dir = queue.front();
        queue.pop_front();
        FileExtents where;
        if (dir.root) {
            // Cluster by cluster until the chain ends, 1 MiB at most.
            std::int64_t rootBytes = 0;
            for (std::uint32_t c = dir.cluster; rootBytes < (1 << 20);) {
                const std::int64_t at = clusterAt(c);
                if (at < 0)
                    break;
                const std::int64_t take =
                    std::min<std::int64_t>(m_clusterSize, (1 << 20) - rootBytes);
                where.emplace_back(at, take);
                rootBytes += take;
                if (std::size_t{c} * 4 + 4 > m_fat.size())
                    break;
                c = le32(m_fat, std::size_t{c} * 4);
            }
        } else {
            where =
                extents(dir.cluster, std::min<std::uint64_t>(dir.length, 1 << 20), dir.noFatChain);
        }
        if (where.empty())
            continue;
        // The directory's bytes in one piece; `from` says where each of its
        // bytes lies in the volume.
        Buffer bytes;
        std::vector<std::pair<std::size_t, std::int64_t>> from; // (offset in bytes, position)
        for (const auto& [at, length] : where) {
            if (budget <= 0)
                break;
            from.emplace_back(bytes.size(), at);
            const Buffer part = v.read(at, length);
            bytes.insert(bytes.end(), part.begin(), part.end());
            budget -= length;
        }
        // A directory that has held entries opens with an entry set (in use
        // or deleted); an empty one is zeros. Another member's bytes there
        // are file data.
        const bool opens = !bytes.empty() && (bytes[0] == 0x85 || bytes[0] == 0x05 ||
                                              (dir.root && (bytes[0] & 0x7F) == 0x03) ||
                                              allZero(Bytes(bytes).first(32)));
        if (!opens) {
            ++misplaced;
            bad();
            continue;
        }
        ++dirs;
        auto confirmBytes = [&](std::size_t at, std::size_t length) {
            // Each piece where the directory's clusters lie.
            for (std::size_t k = 0; k < from.size(); ++k) {
                const std::size_t start = from[k].first;
                const std::size_t end = k + 1 < from.size() ? from[k + 1].first : bytes.size();
                const std::size_t lo = std::max(at, start), hi = std::min(at + length, end);
                if (lo < hi)
                    v.confirm(from[k].second + static_cast<std::int64_t>(lo - start),
                              static_cast<std::int64_t>(hi - lo));
            }
        };
        // The directory's sets (offset, length, what they say) and whether
        // one does not check out.
        std::vector<std::tuple<std::size_t, std::size_t, Entry>> found;
        bool whole = true;
        for (std::size_t at = 0; at + 32 <= bytes.size();) {
            const std::uint8_t type = bytes[at];
            if (type == 0)
                break;
            if (dir.root && type == 0x82)
                checkUpCase(Bytes(bytes).subspan(at, 32));
            const std::size_t length = (std::size_t{bytes[at + 1]} + 1) * 32;
            if (type != 0x85 || length < 96 || at + length > bytes.size()) {
                at += 32;
                continue;
            }
            Entry entry;
            if (!readSet(Bytes(bytes).subspan(at, length), entry)) {
                whole = false;
                ++broken;
                at += 32;
                continue;
            }
            found.emplace_back(at, length, std::move(entry));
            at += length;
        }
        if (!whole) {
            // Where one set of a directory does not check out, its sectors
            // are not all where the layout puts them (sectors of one
            // cluster swapped, at blocks under a cluster): every set the
            // directory's bytes seem to hold counts against the layout, the
            // sets lying whole in a sector checking out on any member.
            for (std::size_t k = 0; k <= found.size(); ++k)
                bad();
            ++misplaced;
            continue;
        }
        ++dirs;
        for (const auto& [at, length, entry] : found) {
            ++sets;
            ++out.good;
            confirmBytes(at, length);
            if (entry.directory && entry.length > 0 && queue.size() < MaxDirectories)
                queue.push_back({entry.firstCluster, entry.length, entry.noFatChain, false});
            else if (!entry.directory && entry.length > 0 && entry.length <= SmallFile &&
                     entry.validLength == entry.length && entry.name.size() > 3 &&
                     entry.name.compare(entry.name.size() - 3, 3, ".gz") == 0)
                if (FileExtents file = extents(entry.firstCluster, entry.length, entry.noFatChain);
                    !file.empty())
                    gzipFiles.push_back(std::move(file));
        }
    }
    if (sets > 0)
        out.evidence.push_back(std::to_string(sets) + " exFAT directory entry sets in " +
                               std::to_string(dirs) +
                               " directories match their checksums where their directory's "
                               "clusters put them");
    if (broken > 0)
        out.problems.push_back(std::to_string(broken) +
                               " exFAT directory entry sets do not match their checksums");
    if (misplaced > 0)
        out.problems.push_back(std::to_string(misplaced) +
                               " exFAT directories do not read whole where their parent points");
    checkGzipFiles(*this, gzipFiles, GzipFiles, GzipBytes, "their directory entries");
}

bool ExfatCheck::run(std::int64_t base, Bytes boot)
{
    const unsigned bpsShift = boot[108];
    const unsigned spcShift = boot[109];
    if (bpsShift < 9 || bpsShift > 12 || spcShift > 25 - bpsShift)
        return false;
    const std::int64_t bps = std::int64_t{1} << bpsShift;
    m_clusterSize = bps << spcShift;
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
    const std::int64_t fat = positionOf(base, le32(boot, 80), bps, v.size());
    m_heap = positionOf(base, le32(boot, 88), bps, v.size());
    m_clusters = le32(boot, 92);
    if (fat < 0 || m_heap < 0)
        return true;
    const std::int64_t fatBytes =
        std::min({static_cast<std::int64_t>(le32(boot, 84)) * bps,
                  (static_cast<std::int64_t>(m_clusters) + 2) * 4, FatBytes, v.size() - fat});
    m_fat = v.read(fat, std::max<std::int64_t>(fatBytes, 4));
    if (le32(m_fat, 0) == 0xFFFFFFF8u)
        good(fat, 4);
    else
        bad();
    checkDirectories(le32(boot, 96));
    return true;
}

// The order a stripe set's exFAT directories lead to. From the boot
// sector (on the frame's member) the root directory's first cluster is
// read, then each subdirectory's first cluster its entry sets name, piece
// by piece through the places of the order found so far. Where a piece
// lies on a place no member holds yet, each member not yet placed is tried
// there: the one member under which an entry set running into the piece
// from the piece before, or out of it into the piece after, checks out
// under its checksum (and no set read there fails) is put there. A set
// lying whole in a piece tells nothing at blocks under a cluster: it
// checks out on whichever member holds a sector of a directory. With none
// or more than one, the piece is left; the directories are read again
// while that places more members, the places found making more pieces'
// neighbours known.
class OrderSearch : PartialOrder {
public:
    explicit OrderSearch(const StripeFrame& frame) : PartialOrder(frame), f(frame), places(frame) {}

    void run(std::vector<std::vector<std::size_t>>& found);

private:
    using Piece = StripePlaces::Piece;
    // The piece's bytes on `member`, read once; null when the budget is spent.
    const Buffer* read(std::size_t member, const Piece& piece);
    // The sets of `span` that tell its middle [from, to) apart: those
    // running across `from` or `to` (all of them whose end lies in it
    // when `from` is 0 and the span starts a cluster); -1 when a set read
    // does not check out or bytes follow the directory's end. The span
    // starts at an entry, perhaps inside a set.
    static int telling(Bytes span, std::size_t from, std::size_t to, bool clusterStart);
    // Reads the directory cluster at volume byte `at`, placing members on
    // its pieces where it can; adds the subdirectories its sets name.
    // The root's first piece is told by the allocation bitmap's entry,
    // which no other directory holds.
    // A directory of one cluster may be empty, its cluster zeros (as a free
    // cluster is), and another member's directory there would pass: where
    // a member not yet placed reads zeros on the first piece, the one
    // member whose entries pass is put there only when two directories
    // say so.
    void cluster(std::int64_t at, bool root, bool mayBeEmpty, std::vector<std::uint32_t>& queue);
    bool bitmapEntry(Bytes piece) const;
    // Adds the subdirectories and small gzip files that the entry sets of
    // `dir` (a directory's first bytes) name.
    void children(Bytes dir, std::vector<std::uint32_t>& queue);

    const StripeFrame& f;
    const StripePlaces places;
    std::int64_t clusterSize = 0;
    // The volume position of cluster `c`, -1 when there is none.
    std::int64_t fileAt(std::uint32_t c) const
    {
        return c >= 2 && c - 2 < clusters ? heap + static_cast<std::int64_t>(c - 2) * clusterBytes
                                          : -1;
    }
    // Places the one member under which the small gzip file at volume
    // byte `at` inflates whole, where all of it but one place is known.
    void placeFile(std::int64_t at, std::int64_t length);

    std::int64_t heap = 0;
    std::int64_t clusterBytes = 0;
    std::uint32_t clusters = 0;
    std::map<std::pair<std::size_t, std::int64_t>, Buffer> cache;
    // Directories longer than a cluster, which cannot be empty.
    std::set<std::uint32_t> filled;
    // (place, member): the directories of one cluster that only that
    // member there reads as entries, where another reads zeros.
    std::map<std::pair<std::size_t, std::size_t>, std::set<std::int64_t>> tentative;
    std::vector<std::pair<std::int64_t, std::int64_t>> gzipFiles; // (position, length)
};

// Bytes the search reads at most, and directories.
constexpr std::int64_t SearchBytes = 1 << 20;
constexpr std::size_t DirectoriesSearched = 256;
constexpr int SearchPasses = 4;
// Small gzip files tried, each at most this long (each member not placed
// reads it once).
constexpr std::size_t GzipSearched = 64;
constexpr std::uint64_t SearchedFile = 8 * 1024;

void OrderSearch::placeFile(std::int64_t at, std::int64_t length)
{
    const std::vector<Piece> all =
        places.pieces(static_cast<std::uint64_t>(f.base + at), static_cast<std::uint64_t>(length));
    std::size_t unknown = n;
    for (const Piece& piece : all)
        if (order[piece.slot] == n) {
            if (unknown != n && unknown != piece.slot)
                return; // more than one place to fill
            unknown = piece.slot;
        }
    if (unknown == n || all.empty())
        return;
    std::size_t chosen = n;
    for (std::size_t member = 0; member < n; ++member) {
        if (used[member])
            continue;
        Buffer data;
        for (const Piece& piece : all) {
            const Buffer* b = read(piece.slot == unknown ? member : order[piece.slot], piece);
            if (b == nullptr)
                return;
            data.insert(data.end(), b->begin(), b->end());
        }
        if (wholeGzip(data) != true)
            continue;
        if (chosen != n)
            return; // two members would do: neither is taken
        chosen = member;
    }
    if (chosen != n)
        put(unknown, chosen);
}

const Buffer* OrderSearch::read(std::size_t member, const Piece& piece)
{
    const auto key = std::make_pair(member, piece.position);
    if (auto it = cache.find(key);
        it != cache.end() && it->second.size() == std::size_t(piece.length))
        return &it->second;
    const std::int64_t cost = std::max<std::int64_t>(piece.length, 512);
    if (cost > f.readBudget)
        return nullptr;
    f.readBudget -= cost;
    Buffer bytes(static_cast<std::size_t>(piece.length));
    f.members[member]->read(piece.position, bytes);
    return &(cache[key] = std::move(bytes));
}

int OrderSearch::telling(Bytes span, std::size_t from, std::size_t to, bool clusterStart)
{
    int count = 0;
    for (std::size_t at = 0; at + 32 <= span.size();) {
        const std::uint8_t type = span[at];
        if (type == 0)
            return allZero(span.subspan(at)) ? count : -1;
        if (type != 0x85) {
            at += 32;
            continue;
        }
        const std::size_t length = (std::size_t{span[at + 1]} + 1) * 32;
        // A set cut off where the bytes end is checked once it is whole.
        if (at + length > span.size())
            return count;
        Entry entry;
        if (!readSet(span.subspan(at, length), entry))
            return -1;
        const std::size_t end = at + length;
        if ((at < from && end > from) || (at < to && end > to) ||
            (clusterStart && from == 0 && end <= to))
            ++count;
        at = end;
    }
    return count;
}

bool OrderSearch::bitmapEntry(Bytes piece) const
{
    for (std::size_t at = 0; at + 32 <= piece.size() && at < 4 * 32; at += 32)
        if (piece[at] == 0x81 && le64(piece, at + 24) == (std::uint64_t{clusters} + 7) / 8 &&
            fileAt(le32(piece, at + 20)) >= 0)
            return true;
    return false;
}

void OrderSearch::cluster(std::int64_t at, bool root, bool mayBeEmpty,
                          std::vector<std::uint32_t>& queue)
{
    const std::vector<Piece> all = places.pieces(static_cast<std::uint64_t>(f.base + at),
                                                 static_cast<std::uint64_t>(clusterSize));
    std::vector<const Buffer*> bytes(all.size(), nullptr);
    for (std::size_t k = 0; k < all.size(); ++k)
        if (order[all[k].slot] != n && !(bytes[k] = read(order[all[k].slot], all[k])))
            return;
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (bytes[k] != nullptr)
            continue;
        const Buffer* left = k > 0 ? bytes[k - 1] : nullptr;
        const Buffer* right = k + 1 < all.size() ? bytes[k + 1] : nullptr;
        std::size_t chosen = n;
        bool twice = false, zeros = false;
        const Buffer* chosenBytes = nullptr;
        for (std::size_t member = 0; member < n && !twice; ++member) {
            if (used[member])
                continue;
            const Buffer* mine = read(member, all[k]);
            if (mine == nullptr)
                return;
            Buffer span;
            if (left != nullptr)
                span = *left;
            const std::size_t from = span.size();
            span.insert(span.end(), mine->begin(), mine->end());
            const std::size_t to = span.size();
            if (right != nullptr)
                span.insert(span.end(), right->begin(), right->end());
            const int sets = telling(span, from, to, k == 0 || (left != nullptr && k == 1));
            zeros = zeros || (sets == 0 && k == 0 && mayBeEmpty);
            if (sets < 0 || (root && k == 0 ? !bitmapEntry(*mine) : sets == 0))
                continue;
            // Two members would do: neither is taken. Either holds a
            // directory of the volume, whichever: when it is the whole
            // cluster its subdirectories are read all the same.
            if (all.size() == 1)
                children(*mine, queue);
            twice = chosen != n;
            chosen = member;
            chosenBytes = mine;
        }
        if (chosen == n || twice)
            continue;
        if (zeros) {
            // The directory may be the empty one: the member is put there
            // once a second directory there takes it as well.
            std::set<std::int64_t>& seen = tentative[{all[k].slot, chosen}];
            seen.insert(at);
            if (seen.size() < 2)
                continue;
        }
        put(all[k].slot, chosen);
        bytes[k] = chosenBytes;
    }
    // The subdirectories the sets of the cluster's first pieces name, as
    // far as they are known.
    Buffer known;
    for (const Buffer* b : bytes) {
        if (b == nullptr)
            break;
        known.insert(known.end(), b->begin(), b->end());
    }
    children(known, queue);
}

void OrderSearch::children(Bytes dir, std::vector<std::uint32_t>& queue)
{
    for (std::size_t i = 0; i + 32 <= dir.size() && queue.size() < DirectoriesSearched;) {
        const std::size_t length = (std::size_t{dir[i + 1]} + 1) * 32;
        Entry entry;
        if (dir[i] != 0x85 || i + length > dir.size() || !readSet(dir.subspan(i, length), entry)) {
            i += 32;
            continue;
        }
        if (entry.directory &&
            std::find(queue.begin(), queue.end(), entry.firstCluster) == queue.end()) {
            queue.push_back(entry.firstCluster);
            if (entry.length > static_cast<std::uint64_t>(clusterBytes))
                filled.insert(entry.firstCluster);
        }
        const std::int64_t file = fileAt(entry.firstCluster);
        const std::pair<std::int64_t, std::int64_t> small(file,
                                                          static_cast<std::int64_t>(entry.length));
        if (!entry.directory && file >= 0 && entry.length > 0 && entry.length <= SearchedFile &&
            entry.validLength == entry.length &&
            (entry.noFatChain || entry.length <= std::uint64_t(clusterBytes)) &&
            entry.name.size() > 3 && entry.name.compare(entry.name.size() - 3, 3, ".gz") == 0 &&
            gzipFiles.size() < GzipSearched &&
            std::find(gzipFiles.begin(), gzipFiles.end(), small) == gzipFiles.end())
            gzipFiles.push_back(small);
        i += length;
    }
}

void OrderSearch::run(std::vector<std::vector<std::size_t>>& found)
{
    const std::vector<Piece> head = places.pieces(static_cast<std::uint64_t>(f.base), 512);
    if (head.size() != 1 || head.front().slot != f.slot)
        return;
    const Buffer* bootBytes = read(f.member, head.front());
    if (bootBytes == nullptr)
        return;
    const Buffer boot = *bootBytes;
    if (!hasBootSignature(boot) || !hasText(boot, 3, "EXFAT   "))
        return;
    const unsigned bpsShift = boot[108];
    const unsigned spcShift = boot[109];
    if (bpsShift < 9 || bpsShift > 12 || spcShift > 25 - bpsShift)
        return;
    const std::int64_t bps = std::int64_t{1} << bpsShift;
    const std::int64_t size = bps << spcShift;
    heap = static_cast<std::int64_t>(le32(boot, 88)) * bps;
    clusters = le32(boot, 92);
    clusterBytes = size;
    // A directory's first cluster is all the search reads of it: at most
    // 64 KiB of it.
    clusterSize = std::min<std::int64_t>(size, 64 * 1024);
    std::vector<std::uint32_t> queue{le32(boot, 96)};
    // A wrong block size misplaces the directories past the first block:
    // the search stops when it has read this much.
    const std::int64_t stopAt = f.readBudget - SearchBytes;
    for (int pass = 0; pass < SearchPasses && !complete(); ++pass) {
        const std::vector<std::size_t> before = order;
        for (std::size_t k = 0; k < queue.size() && !complete() && f.readBudget > stopAt; ++k) {
            if (queue[k] < 2 || queue[k] - 2 >= clusters)
                continue;
            const std::int64_t at = heap + static_cast<std::int64_t>(queue[k] - 2) * size;
            if (places.within(static_cast<std::uint64_t>(f.base + at),
                              static_cast<std::uint64_t>(clusterSize)))
                cluster(at, k == 0, k != 0 && filled.count(queue[k]) == 0, queue);
        }
        // Members that hold only file data, at blocks of a cluster or more.
        for (std::size_t k = 0; k < gzipFiles.size() && !complete() && f.readBudget > stopAt; ++k)
            if (places.within(static_cast<std::uint64_t>(f.base + gzipFiles[k].first),
                              static_cast<std::uint64_t>(gzipFiles[k].second)))
                placeFile(gzipFiles[k].first, gzipFiles[k].second);
        if (order == before)
            break;
    }
    proposeTo(found);
}

void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found)
{
    if (frame.members.size() < 2)
        return;
    OrderSearch(frame).run(found);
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
    return ExfatCheck{c, {}, {}, {}, {}}.run(base, boot);
}

} // namespace

extern const Format ExfatFormat{"exFAT", false, anchors, check, orders};

} // namespace quill::detect
