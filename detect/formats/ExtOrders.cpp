#include "detect/formats/Ext.h"

#include <algorithm>
#include <limits>

namespace quill::detect::ext {
namespace {

// Bytes of a stretch of descriptors or inodes read at once.
constexpr std::int64_t ProbeBytes = 4096;
// Bytes one search may read, of the detection's budget.
constexpr std::int64_t SearchBytes = std::int64_t{1} << 20;
// Bytes of it read from each member tried.
constexpr std::int64_t TryBytes = 512;
constexpr std::int64_t MaxGroups = 4096;
constexpr std::size_t MaxDirectories = 4096;
constexpr std::size_t MaxPieces = 4096;
// Stretches of inodes tried on a place not held before it is left to the
// directories.
constexpr int TriesPerPlace = 4;
// Pieces on places held that do not check out before the search gives up.
constexpr int MaxContradictions = 4;

// A directory the inodes name: its number and where its first block lies.
struct Directory {
    std::int64_t number;
    std::int64_t first;
};

// The order search that the ext structures lead: each of them small enough
// to lie in one block of the stripe set or to be cut into pieces that can
// be checked each on its own (descriptors and inodes under checksums over
// their numbers, backup superblocks naming their group, a directory's
// first block naming its inode). Where one lies on a place of the order no
// member holds yet, each member not yet placed is tried there, and put
// there when it alone holds what belongs there.
class OrderSearch : PartialOrder, Geometry {
public:
    explicit OrderSearch(const StripeFrame& frame)
        : PartialOrder(frame), f(frame), places(frame),
          budget(std::min(frame.readBudget, SearchBytes))
    {
    }

    void run(std::vector<std::vector<std::size_t>>& found);

private:
    bool read(std::size_t member, std::int64_t position, std::int64_t length, Buffer& into);
    // The bytes at `at` (of the file system), up to `length` and no further
    // than the block of the stripe set they start in, under which `fits`
    // holds: from the member that holds their place, or from the one member
    // not yet placed under which it does, which is put there. False when
    // none (or several) fit.
    template <typename Fits>
    bool probe(std::uint64_t at, std::int64_t length, const Fits& fits, Buffer& into);
    bool readSuperblock();
    void readDescriptors();
    void checkBackups();
    // A stretch of an inode table in use, in one block of the stripe set:
    // where it starts and the number of its first inode.
    struct InodePiece {
        std::uint64_t at;
        std::int64_t length;
        std::int64_t number;
    };
    // Lists the stretches of the inode tables in use.
    void listInodes();
    // Checks one, adding the directories it holds; false when its place is
    // not known and no member fits there (yet).
    bool inodePiece(const InodePiece& piece);
    bool directoryAt(Bytes raw, std::int64_t number, Directory& dir) const;
    void placeDirectories();
    std::int64_t field(Bytes d, std::size_t lo, std::size_t hi, bool wide) const;
    // The byte of the stripe set where block `block` of the file system
    // starts; past the stripe set's end (which no place holds) when it lies
    // beyond it, whatever the count read.
    std::uint64_t blockAt(std::int64_t block) const
    {
        const std::int64_t end = static_cast<std::int64_t>(places.rows() * n * places.blockBytes());
        const std::int64_t at = positionOf(f.base, static_cast<std::uint64_t>(block), bs, end);
        return at < 0 ? static_cast<std::uint64_t>(end) : static_cast<std::uint64_t>(at);
    }
    bool descriptorFits(Bytes d, std::int64_t g) const;

    const StripeFrame& f;
    const StripePlaces places;
    std::int64_t budget;
    Buffer sb;
    // Descriptors read, by group; empty where unknown.
    std::vector<Buffer> descs;
    std::vector<InodePiece> pieces;
    std::vector<Directory> directories;
    std::size_t directoriesTried = 0;
    int contradictions = 0;
};

bool OrderSearch::read(std::size_t member, std::int64_t position, std::int64_t length, Buffer& into)
{
    if (length <= 0 || length > budget || length > f.readBudget ||
        position > f.members[member]->size() - length)
        return false;
    budget -= length;
    f.readBudget -= length;
    into.resize(static_cast<std::size_t>(length));
    f.members[member]->read(position, into);
    return true;
}

template <typename Fits>
bool OrderSearch::probe(std::uint64_t at, std::int64_t length, const Fits& fits, Buffer& into)
{
    std::size_t slot = 0;
    std::int64_t position = 0;
    if (at > std::numeric_limits<std::uint64_t>::max() / 2 || !places.place(at, slot, position))
        return false;
    length = std::min<std::int64_t>(
        length, static_cast<std::int64_t>(places.blockBytes() - at % places.blockBytes()));
    Buffer bytes;
    if (order[slot] != n) {
        if (!read(order[slot], position, length, bytes) || !fits(Bytes(bytes), order[slot]))
            return false;
        into = std::move(bytes);
        return true;
    }
    // Each member is tried on the first bytes only; the one that fits is
    // read on.
    const std::int64_t tried = std::min(length, TryBytes);
    std::size_t match = n, matches = 0;
    for (std::size_t member = 0; member < n; ++member) {
        if (used[member] || !read(member, position, tried, bytes) || !fits(Bytes(bytes), member))
            continue;
        match = member;
        ++matches;
    }
    if (matches != 1)
        return false;
    put(slot, match);
    return read(match, position, length, into) && fits(Bytes(into), match);
}

bool OrderSearch::readSuperblock()
{
    const auto at = static_cast<std::uint64_t>(f.base) + 1024;
    if (!probe(
            at, 1024, [](Bytes s, std::size_t) { return s.size() >= 512 && isSuperblockStart(s); },
            sb))
        return false;
    const std::uint32_t incompat = le32(sb, 96);
    if (!readGeometry(sb, *this))
        return false;
    // The seed of a superblock that names its own lies past its first 512
    // bytes: such volumes are left to the continuity.
    if (bs > 65536 || bpg > 8 * bs || firstData > 1 || inodeSize > bs ||
        !isPowerOfTwo(static_cast<std::uint64_t>(inodeSize)) || descSize > 1024 ||
        !isPowerOfTwo(static_cast<std::uint64_t>(descSize)) || (incompat & 0x2000) != 0)
        return false;
    groups = std::min(groups, MaxGroups);
    return true;
}

std::int64_t OrderSearch::field(Bytes d, std::size_t lo, std::size_t hi, bool wide) const
{
    std::int64_t value = wide ? le32(d, lo) : le16(d, lo);
    if (is64 && descSize >= 64)
        value |= wide ? static_cast<std::int64_t>(le32(d, hi)) << 32
                      : static_cast<std::int64_t>(le16(d, hi)) << 16;
    return value;
}

// A descriptor under its checksum; without checksums, one whose bitmaps
// and inode table lie in its own group, as they do without flex_bg.
bool OrderSearch::descriptorFits(Bytes d, std::int64_t g) const
{
    if (csum)
        return descriptorMatches(d, g, seed);
    if (flex)
        return false;
    const std::int64_t first = firstData + g * bpg, end = std::min(first + bpg, blocks);
    const std::int64_t tableBlocks = (ipg * inodeSize + bs - 1) / bs;
    auto inGroup = [&](std::int64_t b, std::int64_t length) {
        return b >= first && b + length <= end;
    };
    return inGroup(field(d, 0, 0x20, true), 1) && inGroup(field(d, 4, 0x24, true), 1) &&
           inGroup(field(d, 8, 0x28, true), tableBlocks) && field(d, 12, 0x2C, false) <= bpg &&
           field(d, 14, 0x2E, false) <= ipg;
}

void OrderSearch::readDescriptors()
{
    descs.assign(static_cast<std::size_t>(groups), Buffer());
    const auto table = static_cast<std::uint64_t>(f.base + (firstData + 1) * bs);
    for (std::int64_t g = 0; g < groups;) {
        const std::uint64_t at = table + static_cast<std::uint64_t>(g * descSize);
        const std::int64_t length = std::min((groups - g) * descSize, ProbeBytes);
        auto fits = [&](Bytes piece, std::size_t) {
            int matching = 0;
            for (std::size_t k = 0; k + static_cast<std::size_t>(descSize) <= piece.size();
                 k += static_cast<std::size_t>(descSize)) {
                const Bytes d = piece.subspan(k, static_cast<std::size_t>(descSize));
                if (allZero(d))
                    continue;
                if (!descriptorFits(d, g + static_cast<std::int64_t>(k) / descSize))
                    return false;
                ++matching;
            }
            return matching > 0;
        };
        Buffer piece;
        // Descriptors the piece holds whole, even unchecked.
        std::int64_t count = 1;
        if (probe(at, length, fits, piece)) {
            count = std::max<std::int64_t>(static_cast<std::int64_t>(piece.size()) / descSize, 1);
            for (std::int64_t k = 0; k < count && g + k < groups; ++k)
                descs[static_cast<std::size_t>(g + k)].assign(piece.begin() + k * descSize,
                                                              piece.begin() + (k + 1) * descSize);
        } else {
            const std::uint64_t b = places.blockBytes();
            count = std::max<std::int64_t>(static_cast<std::int64_t>(b - at % b) / descSize, 1);
        }
        g += count;
    }
}

// Backup superblocks name their own group and repeat the volume's id.
void OrderSearch::checkBackups()
{
    const Bytes uuid = Bytes(sb).subspan(0x68, 16);
    for (const std::int64_t g :
         backupGroups(sb, groups, (le32(sb, 100) & 1) != 0, (le32(sb, 92) & 0x200) != 0)) {
        if (complete())
            return;
        const std::int64_t start = f.base + (firstData + g * bpg) * bs;
        Buffer copy;
        probe(
            static_cast<std::uint64_t>(start), 512,
            [&](Bytes s, std::size_t) {
                return s.size() >= 0x78 && le16(s, 56) == 0xEF53 && le16(s, 90) == g &&
                       std::equal(uuid.begin(), uuid.end(), s.begin() + 0x68);
            },
            copy);
    }
}

bool OrderSearch::directoryAt(Bytes raw, std::int64_t number, Directory& dir) const
{
    dir = Directory{number, directoryStart(raw, firstData, blocks)};
    return dir.first >= 0;
}

bool OrderSearch::inodePiece(const InodePiece& p)
{
    std::size_t pieceSlot = 0;
    std::int64_t piecePosition = 0;
    if (!places.place(p.at, pieceSlot, piecePosition))
        return true;
    // With checksums every inode in use bears its number; without, a
    // directory among them must begin where it says, on a member placed or
    // on the one tried. Places the directories lead to, by the member tried.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> pending(n);
    auto fits = [&](Bytes piece, std::size_t member) {
        int matching = 0;
        pending[member].clear();
        for (std::size_t k = 0; k + static_cast<std::size_t>(inodeSize) <= piece.size();
             k += static_cast<std::size_t>(inodeSize)) {
            const Bytes raw = piece.subspan(k, static_cast<std::size_t>(inodeSize));
            const std::int64_t number = p.number + static_cast<std::int64_t>(k) / inodeSize;
            if (allZero(raw))
                continue;
            if (csum) {
                if (!inodeMatches(raw, number, seed))
                    return false;
                ++matching;
                continue;
            }
            Directory dir{};
            std::size_t slot = 0;
            std::int64_t position = 0;
            if (!directoryAt(raw, number, dir))
                continue;
            const std::uint64_t at = blockAt(dir.first);
            if (!places.place(at, slot, position) ||
                at % places.blockBytes() + 24 > places.blockBytes())
                continue;
            Buffer entries;
            if (order[slot] != n || slot == pieceSlot) {
                if (!read(order[slot] != n ? order[slot] : member, position, 24, entries) ||
                    !namesDirectory(entries, number))
                    return false;
                ++matching;
                continue;
            }
            // On another place not held yet: the one other member there
            // that begins the directory, if any, goes with this one.
            std::size_t other = n, others = 0;
            for (std::size_t m = 0; m < n && others < 2; ++m)
                if (!used[m] && m != member && read(m, position, 24, entries) &&
                    namesDirectory(entries, number)) {
                    other = m;
                    ++others;
                }
            if (others == 0)
                return false;
            if (others == 1) {
                pending[member].emplace_back(slot, other);
                ++matching;
            }
        }
        // Inodes on a place held already are read unless they contradict it.
        return matching > 0 || order[pieceSlot] != n;
    };
    Buffer piece;
    const bool held = order[pieceSlot] != n;
    if (!probe(p.at, p.length, fits, piece)) {
        // Inodes that are not what their place should hold: the frame is
        // likely wrong (its block size or start).
        contradictions += held ? 1 : 0;
        return false;
    }
    if (!held)
        for (const auto& [slot, member] : pending[order[pieceSlot]])
            if (order[slot] == n && !used[member])
                put(slot, member);
    for (std::size_t k = 0; k + static_cast<std::size_t>(inodeSize) <= piece.size();
         k += static_cast<std::size_t>(inodeSize)) {
        Directory dir{};
        if (directories.size() < MaxDirectories &&
            directoryAt(Bytes(piece).subspan(k, static_cast<std::size_t>(inodeSize)),
                        p.number + static_cast<std::int64_t>(k) / inodeSize, dir))
            directories.push_back(dir);
    }
    return true;
}

void OrderSearch::listInodes()
{
    const std::uint64_t b = places.blockBytes();
    // Each table's pieces in turn, the first of each table first: the
    // places they lead to are held before the rest are read.
    std::vector<std::vector<InodePiece>> tables;
    std::size_t listed = 0;
    for (std::int64_t g = 0; g < groups && listed < MaxPieces; ++g) {
        const Buffer& d = descs[static_cast<std::size_t>(g)];
        if (d.empty())
            continue;
        // Without the count of inodes never used, those free are taken to
        // be the last.
        const std::int64_t unused =
            gdtCsum ? field(d, 0x1C, 0x32, false) : field(d, 14, 0x2E, false);
        const std::int64_t inUse = std::clamp<std::int64_t>(ipg - unused, 0, ipg);
        const std::int64_t tableBlock = field(d, 8, 0x28, true);
        if (inUse == 0 || tableBlock <= 0 || tableBlock >= blocks)
            continue;
        const std::uint64_t table = blockAt(tableBlock);
        tables.emplace_back();
        for (std::int64_t done = 0; done < inUse * inodeSize && listed < MaxPieces; ++listed) {
            const std::uint64_t at = table + static_cast<std::uint64_t>(done);
            const std::int64_t length = std::min<std::int64_t>(
                {ProbeBytes, inUse * inodeSize - done, static_cast<std::int64_t>(b - at % b)});
            if (length < inodeSize)
                break;
            tables.back().push_back(
                InodePiece{at, length / inodeSize * inodeSize, g * ipg + done / inodeSize + 1});
            done += length / inodeSize * inodeSize;
        }
    }
    for (std::size_t k = 0; pieces.size() < MaxPieces; ++k) {
        bool any = false;
        for (const std::vector<InodePiece>& table : tables)
            if (k < table.size() && pieces.size() < MaxPieces) {
                pieces.push_back(table[k]);
                any = true;
            }
        if (!any)
            break;
    }
}

// A directory's first block begins with "." naming it.
void OrderSearch::placeDirectories()
{
    for (; directoriesTried < directories.size() && budget > 0 && !complete(); ++directoriesTried) {
        const Directory& dir = directories[directoriesTried];
        std::size_t slot = 0;
        std::int64_t position = 0;
        const std::uint64_t at = blockAt(dir.first);
        if (!places.place(at, slot, position) || order[slot] != n)
            continue;
        Buffer entries;
        probe(
            at, 24, [&](Bytes e, std::size_t) { return namesDirectory(e, dir.number); }, entries);
    }
}

void OrderSearch::run(std::vector<std::vector<std::size_t>>& found)
{
    if (!readSuperblock())
        return;
    readDescriptors();
    checkBackups();
    listInodes();
    // Each place newly held may hold more inodes, which name more
    // directories.
    std::vector<bool> done(pieces.size(), false);
    std::vector<int> tries(n, 0);
    for (int round = 0; round < 4 && !complete() && budget > 0; ++round) {
        const auto before = std::count(order.begin(), order.end(), n);
        // Those on places held first: they cost one read each.
        for (const bool held : {true, false})
            for (std::size_t k = 0; k < pieces.size() && !complete() && budget > 0 &&
                                    contradictions < MaxContradictions;
                 ++k) {
                std::size_t slot = 0;
                std::int64_t position = 0;
                if (done[k] || !places.place(pieces[k].at, slot, position) ||
                    (order[slot] != n) != held)
                    continue;
                if (!held && tries[slot]++ >= TriesPerPlace)
                    continue;
                done[k] = inodePiece(pieces[k]);
                placeDirectories();
            }
        if (std::count(order.begin(), order.end(), n) == before)
            break;
    }
    proposeTo(found);
}

} // namespace

void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found)
{
    if (frame.members.size() < 2 || frame.base % 512 != 0 || frame.blockSize % 512 != 0)
        return;
    OrderSearch(frame).run(found);
}

} // namespace quill::detect::ext
