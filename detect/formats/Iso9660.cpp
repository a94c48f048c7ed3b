#include "detect/Format.h"
#include "detect/formats/Png.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace quill::detect {
namespace {

// The volume descriptors follow one another in 2 KiB sectors from 32 KiB
// on, the primary one first, up to a terminator.
constexpr std::int64_t DescriptorsAt = 32768;
constexpr std::int64_t SectorBytes = 2048;
constexpr int DescriptorsRead = 16;
// Path tables read whole up to this size; directories checked per tree.
constexpr std::uint32_t PathTableBytesRead = 65536;
constexpr int DirectoriesRead = 256;
// Of each directory read, its files are listed from this much of its
// extent: a directory of many files holds most of them past its first
// sector.
constexpr std::uint32_t DirectoryBytesRead = 65536;
// Files listed from the directories read, and those checked: spread over
// the volume, so that they lie on every member. A file is checked only by
// what it holds (gzip data inflating under its checksum): those named so
// are read whole, up to these sizes. A file's extent is contiguous, so one
// larger than a block crosses a block end wherever it lies: at blocks of
// 64 KiB and more these are nearly the only checks that do, and a bound of
// one block left every place after the descriptors unchecked.
constexpr std::size_t FilesListed = 65536;
constexpr std::size_t FilesChecked = 256;
constexpr std::uint32_t FileBytesRead = 1 << 20;
constexpr std::int64_t FilesBytesRead = 16 << 20;
// PNG files are checked the same way, by their chunks' CRCs.
constexpr std::size_t PngFilesChecked = 64;
constexpr std::int64_t PngBytesRead = 8 << 20;
// What one order search may read of the bytes all searches share, through
// the directories and then through the files.
constexpr std::int64_t SearchBytes = 1 << 20;
constexpr std::int64_t FileSearchBytes = 2 << 20;
// Of a member tried under a file, this much is inflated first: a wrong
// member's bytes break the deflate stream within it nearly always, and
// only those that do not are read whole to be checked under the CRC.
constexpr std::int64_t FileTrialBytes = 1024;

// Whether `data`, the start of a gzip stream, inflates without an error as
// far as it goes.
bool inflatesSoFar(Bytes data)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK && z.avail_in > 0) {
        std::uint8_t scratch[16384];
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        status = inflate(&z, Z_NO_FLUSH);
    }
    inflateEnd(&z);
    return status == Z_OK || status == Z_BUF_ERROR;
}

// A file as a directory record gives it: its first block and its length.
struct FileExtent {
    std::uint32_t block, length;
    bool operator<(const FileExtent& o) const
    {
        return block != o.block ? block < o.block : length < o.length;
    }
    bool operator==(const FileExtent& o) const = default;
};

// Whether a file name "NAME.GZ;1" (the version after the ';' optional)
// ends in `suffix` (lower case, with its dot), in any case: only files
// named as gzip or PNG data are read for their contents.
bool namedAs(Bytes name, std::string_view suffix)
{
    std::size_t end = name.size();
    for (std::size_t k = 0; k < name.size(); ++k)
        if (name[k] == ';') {
            end = k;
            break;
        }
    if (end <= suffix.size())
        return false;
    for (std::size_t k = 0; k < suffix.size(); ++k)
        if ((name[end - suffix.size() + k] | 0x20) != suffix[k])
            return false;
    return true;
}

bool isDescriptor(Bytes s)
{
    return hasText(s, 1, "CD001") && s[6] == 1;
}

// The fields a primary or supplementary descriptor records twice, in both
// byte orders, agree: a sector that only starts like one does not pass.
bool plausibleVolume(Bytes d)
{
    const std::uint16_t blockSize = le16(d, 128);
    return isDescriptor(d) && blockSize == be16(d, 130) && isPowerOfTwo(blockSize) &&
           blockSize >= 512 && blockSize <= SectorBytes && le32(d, 80) > 0 &&
           le32(d, 80) == be32(d, 84) && le32(d, 132) == be32(d, 136);
}

struct IsoCheck : Check {
    explicit IsoCheck(const Check& check) : Check(check) {}
    bool run(std::int64_t base);
    // The path tables and directories of the tree that descriptor `d`
    // describes.
    void checkTree(Bytes d);
    // The gzip and PNG files that the records of directory `dir` (sectors
    // of its extent) list, added to `files` and `pngs`.
    void listFiles(Bytes dir);
    // Files spread over those listed, each checked by its contents.
    void checkFiles();
    std::int64_t blockPosition(std::uint64_t block) const
    {
        return positionOf(base, block, blockSize, v.size());
    }

    std::int64_t base = 0;
    std::int64_t blockSize = SectorBytes;
    int directories = 0, goodDirectories = 0, tables = 0, filesGood = 0, filesBad = 0;
    std::vector<FileExtent> files;
    std::vector<FileExtents> pngs;
};

bool IsoCheck::run(std::int64_t at)
{
    base = at;
    const Buffer primary = v.read(base + DescriptorsAt, SectorBytes);
    if (primary[0] != 1 || !plausibleVolume(primary))
        return false;
    out.evidence.push_back("ISO 9660 primary volume descriptor at " +
                           v.placeText(base + DescriptorsAt));
    blockSize = le16(primary, 128);
    checkTree(primary);
    for (int k = 1; k < DescriptorsRead; ++k) {
        const std::int64_t position = base + DescriptorsAt + k * SectorBytes;
        const Buffer d = v.read(position, SectorBytes);
        if (!isDescriptor(d)) {
            bad();
            break;
        }
        good(position, SectorBytes);
        if (d[0] == 255)
            break;
        // A supplementary tree (Joliet's) is checked as the primary one.
        if (d[0] == 2 && plausibleVolume(d) && le16(d, 128) == blockSize)
            checkTree(d);
    }
    if (tables > 0)
        out.evidence.push_back(std::to_string(tables) +
                               " ISO 9660 path tables agree with their copy in the other byte "
                               "order");
    if (goodDirectories > 0)
        out.evidence.push_back(std::to_string(goodDirectories) +
                               " ISO 9660 directories where the path table puts them, each "
                               "naming its own extent");
    checkFiles();
    checkPngFiles(*this, pngs, PngFilesChecked, PngBytesRead, "their directory records");
    if (filesGood > 0)
        out.evidence.push_back(std::to_string(filesGood) +
                               " gzip files where their directory records put them, each "
                               "inflating under its checksum");
    if (filesBad > 0)
        out.problems.push_back(std::to_string(filesBad) +
                               " gzip files do not inflate where their directory records put "
                               "them");
    return true;
}

void IsoCheck::listFiles(Bytes dir)
{
    // Records follow one another within a sector, the rest of which is
    // zeros, none across a sector's end; each names its extent and length
    // in both byte orders, and a file has no directory flag (nor that of an
    // extent continued in the next record).
    for (std::size_t sector = 0; sector + SectorBytes <= dir.size(); sector += SectorBytes)
        for (std::size_t i = sector; i + 34 <= sector + SectorBytes &&
                                     files.size() + pngs.size() < FilesListed;) {
            const std::size_t length = dir[i];
            if (length < 34 || i + length > sector + SectorBytes)
                break;
            const std::uint8_t flags = dir[i + 25];
            const std::size_t nameLength = dir[i + 32];
            const std::uint32_t block = le32(dir, i + 2), bytes = le32(dir, i + 10);
            if ((flags & 0x82) == 0 && block == be32(dir, i + 6) && bytes == be32(dir, i + 14) &&
                bytes > 0 && nameLength + 33 <= length) {
                const Bytes name = dir.subspan(i + 33, nameLength);
                const std::int64_t at = blockPosition(block);
                if (namedAs(name, ".gz"))
                    files.push_back(FileExtent{block, bytes});
                else if (namedAs(name, ".png") && at >= 0 && bytes <= v.size() - at)
                    pngs.push_back(FileExtents{{at, bytes}});
            }
            i += length;
        }
}

void IsoCheck::checkFiles()
{
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    const std::size_t count = std::min(files.size(), FilesChecked);
    std::int64_t bytes = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const FileExtent& file = files[j * files.size() / count];
        const std::int64_t at = blockPosition(file.block);
        if (at < 0 || file.length > FileBytesRead || file.length > v.size() - at ||
            bytes + file.length > FilesBytesRead)
            continue;
        const Buffer head = v.read(at, 3);
        if (head[0] != 0x1F || head[1] != 0x8B || head[2] != 8)
            continue;
        bytes += file.length;
        const Buffer data = v.read(at, file.length);
        const std::optional<bool> whole = wholeGzip(data);
        if (!whole)
            continue;
        if (*whole) {
            ++filesGood;
            good(at, file.length);
        } else {
            ++filesBad;
            countBrokenFile(*this, file.length);
        }
    }
}

void IsoCheck::checkTree(Bytes d)
{
    const std::uint32_t size = le32(d, 132);
    const std::int64_t little = blockPosition(le32(d, 140));
    const std::int64_t big = blockPosition(be32(d, 148));
    if (size < 10 || size > PathTableBytesRead || little < 0 || big < 0)
        return;
    const Buffer l = v.read(little, size);
    const Buffer m = v.read(big, size);
    // The tables list the same directories, each number in its own order.
    bool agree = true;
    std::vector<std::uint32_t> extents;
    for (std::size_t i = 0; i + 8 <= size;) {
        const std::size_t nameLength = l[i];
        if (nameLength == 0 || i + 8 + nameLength > size)
            break;
        if (m[i] != nameLength || be32(m, i + 2) != le32(l, i + 2) ||
            be16(m, i + 6) != le16(l, i + 6) ||
            !std::equal(l.begin() + static_cast<std::ptrdiff_t>(i + 8),
                        l.begin() + static_cast<std::ptrdiff_t>(i + 8 + nameLength),
                        m.begin() + static_cast<std::ptrdiff_t>(i + 8))) {
            agree = false;
            break;
        }
        extents.push_back(le32(l, i + 2));
        i += 8 + nameLength + (nameLength & 1);
    }
    // The first entry is the root, which the descriptor records too.
    if (!agree || extents.empty() || extents.front() != le32(d, 156 + 2)) {
        bad();
        return;
    }
    good(little, size);
    good(big, size);
    tables += 2;
    // Each directory's first record, ".", gives its own extent, in both
    // byte orders; the second is "..". Those read are spread over the
    // table, so that their files lie all over the volume.
    const std::size_t count =
        std::min(extents.size(), static_cast<std::size_t>(DirectoriesRead - directories));
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t k = j * extents.size() / count;
        const std::int64_t at = blockPosition(extents[k]);
        if (at < 0) {
            bad();
            continue;
        }
        ++directories;
        const Buffer dir = v.read(at, blockSize);
        const std::size_t next = dir[0];
        if (dir[0] >= 34 && le32(dir, 2) == extents[k] && be32(dir, 6) == extents[k] &&
            dir[32] == 1 && dir[33] == 0 && next + 34 <= dir.size() && dir[next + 32] == 1 &&
            dir[next + 33] == 1) {
            ++goodDirectories;
            good(at, blockSize);
            // The "." record's length is the directory's; its sectors
            // after the first are read only to list files, which are
            // checked by their contents.
            const std::int64_t bytes =
                std::min<std::int64_t>({le32(dir, 10), DirectoryBytesRead, v.size() - at});
            if (bytes > static_cast<std::int64_t>(dir.size()) &&
                le32(dir, 10) == be32(dir, 14))
                listFiles(v.read(at, bytes / SectorBytes * SectorBytes));
            else
                listFiles(dir);
        } else {
            bad();
        }
    }
}

// The order search that the directories lead: from the primary volume
// descriptor (on the member of the frame) the root directory is read, and
// each directory after it, sector by sector through the places of the
// order found so far. Where a sector runs onto a place no member holds
// yet, each member not yet placed is tried there: the one member under
// which the records that reach into it parse (each naming its extent and
// length in both byte orders, a directory's first record naming the
// directory's own extent) is put there. With none or more than one, the
// sector is left.
class OrderSearch : PartialOrder {
public:
    explicit OrderSearch(const StripeFrame& frame) : PartialOrder(frame), f(frame), places(frame) {}

    void run(std::vector<std::vector<std::size_t>>& found);

private:
    using Piece = StripePlaces::Piece;
    std::vector<Piece> pieces(std::uint64_t at, std::uint64_t length) const
    {
        return places.pieces(at, length);
    }
    bool readMember(std::size_t member, const Piece& piece, Buffer& into);
    // The sector at volume byte `at`, placing members where it runs onto
    // places not held; `self` is the directory's own extent when it is its
    // first sector. False when some of it could not be read or placed.
    bool sector(std::uint64_t at, std::int64_t self, Buffer& into);
    // Whether the records of `bytes` (a sector's first bytes) parse, and
    // how many of them reach into [from, bytes.size()): -1 when one does
    // not parse.
    int recordsFrom(Bytes bytes, std::size_t from, std::int64_t self) const;
    // Whether the system use area of the record at `i` of `length` bytes,
    // as far as `bytes` holds it, parses where it holds Rock Ridge entries.
    static bool systemUse(Bytes bytes, std::size_t i, std::size_t length);
    // The subdirectories that the records of `dir` list, after the queue,
    // and its gzip files, to `files`.
    void subdirectories(Bytes dir, std::vector<std::uint32_t>& queue);
    // Places the members that the gzip files listed lead to: a file whose
    // extent lies on one place no member holds yet (all of it, or the rest
    // on places held) puts there the one member under which it inflates
    // whole under its CRC.
    void placeByFiles();
    // Whether the file at `at` of `length` bytes inflates whole with
    // `member` at its one place not held.
    bool fileInflates(std::uint64_t at, std::uint64_t length, std::size_t member);

    const StripeFrame& f;
    const StripePlaces places;
    std::uint64_t volumeBlocks = 0; // of 2 KiB
    std::vector<FileExtent> files;
};

bool OrderSearch::readMember(std::size_t member, const Piece& piece, Buffer& into)
{
    const std::int64_t cost = std::max<std::int64_t>(piece.length, 512);
    if (cost > f.readBudget)
        return false;
    f.readBudget -= cost;
    const std::size_t was = into.size();
    into.resize(was + static_cast<std::size_t>(piece.length));
    f.members[member]->read(piece.position, std::span(into).subspan(was));
    return true;
}

int OrderSearch::recordsFrom(Bytes bytes, std::size_t from, std::int64_t self) const
{
    int reaching = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = bytes[i];
        if (length == 0) {
            // The rest of the sector is zeros.
            for (std::size_t k = i; k < bytes.size(); ++k)
                if (bytes[k] != 0)
                    return -1;
            return reaching;
        }
        // A record's fields are checked once its first 34 bytes are here.
        if (i + 34 > bytes.size())
            return reaching;
        if (length < 34 || i + length > SectorBytes || le32(bytes, i + 2) != be32(bytes, i + 6) ||
            le32(bytes, i + 10) != be32(bytes, i + 14) || le32(bytes, i + 2) >= volumeBlocks ||
            std::size_t{bytes[i + 32]} + 33 > length || bytes[i + 32] == 0 ||
            (bytes[i + 25] & 0x78) != 0)
            return -1;
        // The directory's first record names its own extent, the second
        // is its parent.
        if (self >= 0 && i == 0 &&
            (le32(bytes, 2) != static_cast<std::uint64_t>(self) || bytes[32] != 1 ||
             bytes[33] != 0 || (bytes[25] & 2) == 0))
            return -1;
        if (!systemUse(bytes, i, length))
            return -1;
        if (i + 34 > from)
            ++reaching;
        i += length;
    }
    return reaching;
}

bool OrderSearch::systemUse(Bytes bytes, std::size_t i, std::size_t length)
{
    // Its system use area, after the name and a pad byte when the name's
    // length is even. Rock Ridge entries there (two capital letters, a
    // length, a version) chain to the record's end: records of other
    // directories, all with the same entries, fall into step with a wrong
    // member's bytes, where the chain through them breaks.
    const std::size_t nameLength = bytes[i + 32];
    const std::size_t end = i + length;
    const auto entry = [&](std::size_t at) {
        return bytes[at] >= 'A' && bytes[at] <= 'Z' && bytes[at + 1] >= 'A' &&
               bytes[at + 1] <= 'Z' && bytes[at + 2] >= 4 && at + bytes[at + 2] <= end;
    };
    std::size_t at = i + 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
    if (at + 4 > std::min(end, bytes.size()) || !entry(at))
        return true;
    for (; at + 4 <= end && at + 4 <= bytes.size(); at += bytes[at + 2]) {
        if (!entry(at))
            return false;
        if (bytes[at] == 'S' && bytes[at + 1] == 'T')
            break;
    }
    return true;
}

bool OrderSearch::sector(std::uint64_t at, std::int64_t self, Buffer& into)
{
    const std::vector<Piece> all = pieces(at, SectorBytes);
    into.clear();
    for (const Piece& piece : all) {
        if (order[piece.slot] != n) {
            if (!readMember(order[piece.slot], piece, into))
                break;
            continue;
        }
        std::size_t chosen = n;
        bool twice = false;
        Buffer bytes;
        for (std::size_t member = 0; member < n && !twice; ++member) {
            Buffer trying = into;
            // Zeros pass for the fields of a record cut off by the place's
            // start and for the end of a directory: a member whose piece
            // holds nothing else is not told from the one whose records
            // continue there.
            if (used[member] || !readMember(member, piece, trying) ||
                std::all_of(trying.begin() + static_cast<std::ptrdiff_t>(into.size()),
                            trying.end(), [](std::uint8_t b) { return b == 0; }) ||
                recordsFrom(trying, into.size(), self) <= 0)
                continue;
            // Two members would do: neither is taken.
            twice = chosen != n;
            chosen = member;
            bytes = std::move(trying);
        }
        if (chosen == n || twice)
            break;
        order[piece.slot] = chosen;
        used[chosen] = true;
        into = std::move(bytes);
    }
    // The records read so far, whole or cut off where the sector ends for
    // the search.
    return !into.empty() && recordsFrom(into, 0, self) >= 0;
}

void OrderSearch::subdirectories(Bytes dir, std::vector<std::uint32_t>& queue)
{
    for (std::size_t i = 0; i + 34 <= dir.size();) {
        const std::size_t length = dir[i];
        if (length < 34 || i + length > dir.size())
            return;
        const bool dots = dir[i + 32] == 1 && dir[i + 33] <= 1;
        const std::uint32_t extent = le32(dir, i + 2);
        const std::uint32_t bytes = le32(dir, i + 10);
        if ((dir[i + 25] & 2) != 0 && !dots && queue.size() < DirectoriesRead &&
            std::find(queue.begin(), queue.end(), extent) == queue.end())
            queue.push_back(extent);
        if ((dir[i + 25] & 0x82) == 0 && bytes > 0 && bytes <= FileBytesRead &&
            std::size_t{dir[i + 32]} + 33 <= length && files.size() < FilesListed &&
            namedAs(dir.subspan(i + 33, dir[i + 32]), ".gz"))
            files.push_back(FileExtent{extent, bytes});
        i += length;
    }
}

bool OrderSearch::fileInflates(std::uint64_t at, std::uint64_t length, std::size_t member)
{
    const std::vector<Piece> all = pieces(at, length);
    Buffer data;
    // First the file up to a little of the member tried, then, when that
    // inflates, the whole file.
    for (const bool whole : {false, true}) {
        data.clear();
        for (const Piece& piece : all) {
            const bool tried = order[piece.slot] == n;
            Piece part = piece;
            if (tried && !whole)
                part.length = std::min(part.length, FileTrialBytes);
            if (!readMember(tried ? member : order[piece.slot], part, data))
                return false;
            if (tried && !whole)
                break;
        }
        if (!whole && !inflatesSoFar(data))
            return false;
    }
    return wholeGzip(data) == std::optional<bool>(true);
}

void OrderSearch::placeByFiles()
{
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    const std::int64_t stopAt = f.readBudget - FileSearchBytes;
    // Each member placed may open files that run on from its place.
    for (bool placed = true; placed && !complete() && f.readBudget > stopAt;) {
        placed = false;
        for (const FileExtent& file : files) {
            if (complete() || f.readBudget <= stopAt)
                break;
            const std::uint64_t at = std::uint64_t{file.block} * SectorBytes;
            const std::vector<Piece> all = pieces(at, file.length);
            std::size_t open = n;
            bool several = false;
            for (const Piece& piece : all)
                if (order[piece.slot] == n) {
                    several = several || (open != n && open != piece.slot);
                    open = piece.slot;
                }
            if (several || open == n)
                continue;
            std::size_t chosen = n;
            bool twice = false;
            for (std::size_t member = 0; member < n && !twice; ++member) {
                if (used[member] || !fileInflates(at, file.length, member))
                    continue;
                twice = chosen != n;
                chosen = member;
            }
            if (chosen == n || twice)
                continue;
            put(open, chosen);
            placed = true;
        }
    }
}

void OrderSearch::run(std::vector<std::vector<std::size_t>>& found)
{
    // The descriptor's fields up to the root's record lie in its first
    // 512 bytes, on the place the frame holds.
    const std::vector<Piece> head = pieces(DescriptorsAt, 190);
    Buffer primary;
    if (head.size() != 1 || head.front().slot != f.slot ||
        !readMember(f.member, head.front(), primary) || primary[0] != 1 ||
        !hasText(primary, 1, "CD001") || primary[6] != 1 || le16(primary, 128) != SectorBytes ||
        be16(primary, 130) != SectorBytes || le32(primary, 80) != be32(primary, 84))
        return;
    volumeBlocks = le32(primary, 80);
    std::vector<std::uint32_t> queue{le32(primary, 156 + 2)};
    if (queue.front() != be32(primary, 156 + 6))
        return;
    Buffer bytes;
    // Each directory's first sector; a directory that does not read ends
    // nothing but itself, its subdirectories listed in what was read.
    // A wrong block size misplaces the directories past the first block:
    // the search stops when it has read this much.
    const std::int64_t stopAt = f.readBudget - SearchBytes;
    // A sector left where two members would do may read once a member
    // placed by another directory is out of the running: the directories
    // not read whole are tried again while a round places a member.
    std::vector<bool> whole;
    for (std::size_t placed = 1, was = 0; placed != was;) {
        was = placed;
        for (std::size_t k = 0; k < queue.size() && !complete() && f.readBudget > stopAt; ++k) {
            whole.resize(queue.size(), false);
            if (whole[k])
                continue;
            const std::uint64_t at = std::uint64_t{queue[k]} * SectorBytes;
            if (queue[k] >= volumeBlocks || !sector(at, queue[k], bytes))
                continue;
            bool all = bytes.size() == SectorBytes;
            // The "." record gives the directory's length: its later
            // sectors list files and subdirectories too.
            const std::uint32_t length = std::min(le32(bytes, 10), DirectoryBytesRead);
            subdirectories(bytes, queue);
            for (std::uint32_t more = SectorBytes; all && more < length; more += SectorBytes) {
                all = std::uint64_t{queue[k]} + more / std::uint64_t{SectorBytes} < volumeBlocks &&
                      f.readBudget > stopAt && sector(at + more, -1, bytes);
                if (all)
                    subdirectories(bytes, queue);
                all = all && bytes.size() == SectorBytes;
            }
            whole.resize(queue.size(), false);
            whole[k] = all;
        }
        placed = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));
    }
    // The files are followed only where the directories placed a member
    // beyond the frame's: at a wrong block size they place none, and the
    // files' reads would be spent for nothing.
    if (!complete() && std::count(used.begin(), used.end(), true) > 1)
        placeByFiles();
    proposeTo(found);
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (s[0] == 1 && plausibleVolume(s))
        found.push_back({"ISO 9660 primary volume descriptor", DescriptorsAt, 4});
}

bool check(Check& c, std::int64_t base)
{
    return IsoCheck(c).run(base);
}

void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found)
{
    // Its volume read from the stripe set's start only.
    if (frame.blockSize < 512 || frame.members.size() < 2 || frame.base != 0)
        return;
    OrderSearch(frame).run(found);
}

} // namespace

extern const Format Iso9660Format{"ISO 9660", false, anchors, check, orders};

} // namespace quill::detect
