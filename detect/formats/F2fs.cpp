#include "detect/formats/F2fs.h"

#include "detect/formats/Elf.h"
#include "detect/formats/Png.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace quill::detect {
namespace {

using namespace f2fs;

// Checked per candidate: node blocks spread over the first table blocks.
constexpr std::size_t NodesRead = 512;
// The small files of the inodes read that are named as gzip data are read
// whole, up to these sizes, and checked by what they hold: large block
// sizes leave members that hold file data only.
constexpr std::uint64_t FileBytesRead = 65536;
constexpr std::int64_t FilesBytesRead = 4 << 20;
constexpr std::size_t FilesChecked = 256;
// PNGs, checked by their chunks' CRCs: a few large ones lie across many
// blocks of the stripe set, on the members holding only file data.
constexpr std::int64_t PngBytesRead = 4 << 20;
constexpr std::size_t PngFilesChecked = 16;
// Files whose first bytes may be an ELF header: the header and the section
// header table at the file's end, where the inode puts both, are checked
// across the blocks between them, and put members holding only programs
// and libraries in their places.
constexpr std::size_t ElfFilesChecked = 256;
// A file's last block holds its bytes up to its size and zeros after them
// (the writer clears the rest of the page): read where the inode puts it,
// that places the member under it wherever the file ends, text or tables
// as much as formats with checksums. Only tails of at least this many
// zeros, after a byte that is not zero, count: a few zeros at a block's
// end are common in any data.
constexpr std::size_t TailsChecked = 256;
constexpr std::int64_t TailZeros = 64;

struct F2fsCheck : Check {
    explicit F2fsCheck(const Check& check) : Check(check) {}
    bool run(std::int64_t base);

    // A checkpoint pack at block `first`: its header and its last block
    // carry the same version under a checksum each. The version, or -1.
    std::int64_t checkPack(std::uint64_t first, Buffer& header);
    void checkNodes(Bytes checkpoint);
    // Adds the file inode `node` describes when its blocks all lie in the
    // main area: a small gzip file to `files`, a PNG to `pngs`, any other
    // to `others` (which may be ELF).
    void noteFile(Bytes node, std::vector<FileExtents>& files, std::vector<FileExtents>& pngs,
                  std::vector<ElfCandidate>& others) const;
    // Each of `tails` (a file's last block, the bytes of the file in it)
    // ends in zeros after the file's last byte.
    // Adds the last block of the file inode `node` describes to `tails`.
    void noteTail(Bytes node, std::vector<std::pair<std::int64_t, std::int64_t>>& tails) const;
    void checkTails(const std::vector<std::pair<std::int64_t, std::int64_t>>& tails);
    std::int64_t blockPosition(std::uint64_t block) const
    {
        return block >= blockCount ? -1 : positionOf(base, block, BlockBytes, v.size());
    }

    std::int64_t base = 0;
    Buffer sb;
    std::uint64_t blockCount = 0, mainStart = 0;
    std::uint32_t blocksPerSegment = 0;
};

bool F2fsCheck::run(std::int64_t at)
{
    base = at;
    sb = v.read(base + SuperblockAt, BlockBytes - SuperblockAt);
    if (!plausibleSuperblock(sb))
        return false;
    out.evidence.push_back("F2FS superblock at " + v.placeText(base + SuperblockAt));
    blockCount = le64(sb, 0x24);
    blocksPerSegment = 1u << le32(sb, 0x14);
    // The copy in the second block: the same fields wherever the first are.
    const std::int64_t copyAt = blockPosition(1);
    if (copyAt >= 0) {
        const Buffer copy = v.read(copyAt + SuperblockAt, BlockBytes - SuperblockAt);
        if (std::equal(sb.begin(), sb.begin() + 0x80, copy.begin())) {
            good(copyAt + SuperblockAt, 0x80);
            out.evidence.push_back("F2FS superblock copy at " + v.placeText(copyAt + SuperblockAt));
        } else {
            bad();
        }
    }
    // Two checkpoint packs, a segment apart: the newer one is current.
    const std::uint64_t cpBlock = le32(sb, 0x4C);
    Buffer first, second;
    const std::int64_t a = checkPack(cpBlock, first);
    const std::int64_t b = checkPack(cpBlock + blocksPerSegment, second);
    if (a < 0 && b < 0)
        return true;
    const std::uint64_t current = b > a ? cpBlock + blocksPerSegment : cpBlock;
    out.evidence.push_back("F2FS checkpoint at " + v.placeText(blockPosition(current)) +
                           ", checksums match");
    checkNodes(b > a ? second : first);
    return true;
}

std::int64_t F2fsCheck::checkPack(std::uint64_t first, Buffer& header)
{
    const std::int64_t at = blockPosition(first);
    if (at < 0)
        return -1;
    header = v.read(at, BlockBytes);
    if (!checkpointFits(header)) {
        bad();
        return -1;
    }
    good(at, BlockBytes);
    const std::uint32_t blocks = le32(header, 136);
    if (blocks < 2 || blocks > blocksPerSegment)
        return -1;
    const std::int64_t lastAt = blockPosition(first + blocks - 1);
    if (lastAt < 0)
        return -1;
    const Buffer last = v.read(lastAt, BlockBytes);
    if (le64(last, 0) != le64(header, 0) || le32(last, 164) != le32(header, 164) ||
        !checkpointFits(last)) {
        bad();
        return -1;
    }
    good(lastAt, BlockBytes);
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(le64(header, 0), std::numeric_limits<std::int64_t>::max()));
}

// The node address table gives each node id the block that holds it; that
// block's footer names the id back. Which of the table's two copies of a
// block is current the checkpoint's bitmap says (kept in the checkpoint
// block itself unless the bitmap is large or moved out). The table is read
// up to the block where it has listed as many nodes as the checkpoint
// counts, and the nodes checked are spread evenly over those it lists: the
// node log then reaches every member of a large block size, as the first
// table block's nodes, written one after another, would not.
void F2fsCheck::checkNodes(Bytes checkpoint)
{
    const std::uint32_t cpPayload = le32(sb, 0x680);
    if ((le32(checkpoint, 132) & LargeNatBitmap) != 0 || cpPayload != 0)
        return;
    const std::size_t sitBitmapBytes = le32(checkpoint, 156);
    const std::size_t natBitmapBytes = le32(checkpoint, 160);
    const std::size_t bitmapAt = 192 + sitBitmapBytes;
    if (bitmapAt + natBitmapBytes > le32(checkpoint, 164))
        return;
    const std::uint64_t natStart = le32(sb, 0x54);
    mainStart = le32(sb, 0x5C);
    const std::uint64_t nodeCount = le32(checkpoint, 144);
    // The table's entries that point into the main area, in node id order.
    std::vector<NatEntry> listed;
    for (std::size_t k = 0;
         k < NatBlocksRead && k / 8 < natBitmapBytes && listed.size() < nodeCount; ++k) {
        const std::int64_t natAt = blockPosition(
            natBlock(natStart, k, natBitSet(checkpoint[bitmapAt + k / 8], k), blocksPerSegment));
        if (natAt < 0)
            break;
        const Buffer table = v.read(natAt, BlockBytes);
        for (std::size_t e = 0; e < NatEntriesPerBlock; ++e) {
            const std::uint32_t address = le32(table, e * NatEntryBytes + 5);
            if (address >= mainStart && address < blockCount)
                listed.push_back(NatEntry{static_cast<std::uint32_t>(k * NatEntriesPerBlock + e),
                                          le32(table, e * NatEntryBytes + 1), address});
        }
    }
    const std::size_t take = std::min<std::size_t>(listed.size(), NodesRead);
    int goodNodes = 0, badNodes = 0;
    std::vector<FileExtents> files, pngs;
    std::vector<ElfCandidate> others;
    std::vector<std::pair<std::int64_t, std::int64_t>> tails;
    for (std::size_t i = 0; i < take; ++i) {
        const NatEntry& entry = listed[i * listed.size() / take];
        const std::int64_t at = blockPosition(entry.address);
        if (at < 0)
            continue;
        const Buffer node = v.read(at, BlockBytes);
        if (le32(node, FooterNid) == entry.nid && le32(node, FooterNid + 4) == entry.ino) {
            ++goodNodes;
            good(at, BlockBytes);
            if (entry.ino == entry.nid) {
                noteFile(node, files, pngs, others);
                noteTail(node, tails);
            }
        } else {
            ++badNodes;
            bad();
        }
    }
    if (goodNodes > 0)
        out.evidence.push_back(std::to_string(goodNodes) +
                               " F2FS node blocks where the node table puts them, each naming "
                               "its node");
    if (badNodes > 0)
        out.problems.push_back(std::to_string(badNodes) +
                               " F2FS node blocks do not name the node the table gives them");
    checkGzipFiles(*this, files, FilesChecked, FilesBytesRead, "their F2FS inodes");
    checkPngFiles(*this, pngs, PngFilesChecked, PngBytesRead, "their F2FS inodes");
    checkElfFiles(*this, others, ElfFilesChecked, "their F2FS inodes");
    checkTails(tails);
}

void F2fsCheck::noteTail(Bytes node,
                         std::vector<std::pair<std::int64_t, std::int64_t>>& tails) const
{
    // Encrypted or compressed files keep no plain tail; one kept longer
    // than its size may hold stale bytes past it.
    constexpr std::uint8_t Encrypted = 0x04, KeepSize = 0x10;
    constexpr std::uint32_t CompressedOrEncrypted = 0x004 | 0x800;
    const std::uint64_t size = le64(node, 16);
    const std::size_t addressesAt = fileAddressesAt(node);
    const std::int64_t used = static_cast<std::int64_t>(size % BlockBytes);
    if (addressesAt == 0 || (node[2] & (Encrypted | KeepSize)) != 0 ||
        (le32(node, 80) & CompressedOrEncrypted) != 0 || used == 0 || used > BlockBytes - TailZeros)
        return;
    const std::uint64_t last = size / BlockBytes;
    if (last >= InodeAddresses - (addressesAt - InodeAddressesAt) / 4)
        return;
    const std::uint32_t address = le32(node, addressesAt + 4 * last);
    const std::int64_t at = address >= mainStart ? blockPosition(address) : -1;
    if (at >= 0)
        tails.emplace_back(at, used);
}

void F2fsCheck::checkTails(const std::vector<std::pair<std::int64_t, std::int64_t>>& tails)
{
    const std::size_t keep = std::min(tails.size(), TailsChecked);
    int found = 0, broken = 0;
    for (std::size_t k = 0; k < keep; ++k) {
        const auto [at, used] = tails[k * tails.size() / keep];
        const Buffer block = v.read(at, BlockBytes);
        const auto zeros = block.begin() + used;
        // A file that itself ends in zeros shows nothing.
        if (block[static_cast<std::size_t>(used - 1)] == 0)
            continue;
        if (std::all_of(zeros, block.end(), [](std::uint8_t b) { return b == 0; })) {
            ++found;
            good(at, BlockBytes);
        } else {
            ++broken;
            bad();
        }
    }
    if (found > 0)
        out.evidence.push_back(std::to_string(found) + " files end where their F2FS inodes say, " +
                               "zeros after their last byte");
    if (broken > 0)
        out.problems.push_back(std::to_string(broken) + " files' last blocks hold data past " +
                               "the end their F2FS inodes give");
}

void F2fsCheck::noteFile(Bytes node, std::vector<FileExtents>& files,
                         std::vector<FileExtents>& pngs, std::vector<ElfCandidate>& others) const
{
    constexpr std::size_t NameAt = 92;
    const std::uint64_t size = le64(node, 16);
    const std::size_t nameLength = le32(node, 88);
    const std::size_t addressesAt = fileAddressesAt(node);
    if (addressesAt == 0 || size == 0 || nameLength < 4 || nameLength > 255)
        return;
    auto named = [&](std::string_view suffix) {
        if (nameLength <= suffix.size())
            return false;
        for (std::size_t k = 0; k < suffix.size(); ++k)
            if ((node[NameAt + nameLength - suffix.size() + k] | (suffix[k] == '.' ? 0 : 0x20)) !=
                suffix[k])
                return false;
        return true;
    };
    // A PNG's blocks all listed in its inode.
    const bool gzip = named(".gz") && size <= FileBytesRead;
    const bool png = named(".png") && size <= static_cast<std::uint64_t>(PngBytesRead) &&
                     (size + BlockBytes - 1) / BlockBytes <=
                         InodeAddresses - (addressesAt - InodeAddressesAt) / 4;
    const std::uint64_t blocks = (size + BlockBytes - 1) / BlockBytes;
    const bool other = !gzip && !png && !named(".gz") && !named(".png") &&
                       blocks <= InodeAddresses - (addressesAt - InodeAddressesAt) / 4;
    if (!gzip && !png && !other)
        return;
    FileExtents file;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint32_t address = le32(node, addressesAt + 4 * i);
        const std::int64_t at = address >= mainStart ? blockPosition(address) : -1;
        if (at < 0)
            return;
        const std::int64_t length =
            i + 1 < blocks ? BlockBytes : static_cast<std::int64_t>(size - i * BlockBytes);
        if (!file.empty() && file.back().first + file.back().second == at)
            file.back().second += length;
        else
            file.emplace_back(at, length);
    }
    if (other)
        others.push_back(ElfCandidate{std::move(file), size});
    else
        (gzip ? files : pngs).push_back(std::move(file));
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (plausibleSuperblock(s))
        found.push_back({"F2FS superblock", SuperblockAt, 4});
}

bool check(Check& c, std::int64_t base)
{
    return F2fsCheck(c).run(base);
}

} // namespace

extern const Format F2fsFormat{"F2FS", false, anchors, check, f2fs::orders};

} // namespace quill::detect
