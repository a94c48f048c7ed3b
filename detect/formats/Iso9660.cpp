#include "detect/Format.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <optional>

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
// Files listed from the directories read, and those checked: spread over
// the volume, so that they lie on every member. A file is checked only by
// what it holds (gzip data inflating under its checksum): those named so
// are read whole, up to these sizes.
constexpr std::size_t FilesListed = 65536;
constexpr std::size_t FilesChecked = 256;
constexpr std::uint32_t FileBytesRead = 65536;
constexpr std::int64_t FilesBytesRead = 4 << 20;
constexpr std::size_t InflatedBytes = 8 << 20;

// A file as a directory record gives it: its first block and its length.
struct FileExtent {
    std::uint32_t block, length;
    bool operator<(const FileExtent& o) const
    {
        return block != o.block ? block < o.block : length < o.length;
    }
    bool operator==(const FileExtent& o) const = default;
};

// Whether `data` is one gzip stream, whole: it inflates (into at most
// InflatedBytes) under its CRC-32 and length, and ends where `data` does.
// Unknown (nullopt) when it inflates to more than that or ends early with
// bytes after it (a file of several streams).
std::optional<bool> wholeGzip(Bytes data)
{
    struct Stream {
        z_stream z{};
        Stream()
        {
            if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
                throw std::bad_alloc();
        }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        ~Stream() { inflateEnd(&z); }
    } stream;
    z_stream& z = stream.z;
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        std::uint8_t scratch[16384];
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
            return z.avail_in == 0 ? std::optional<bool>(true) : std::nullopt;
        if (z.total_out > InflatedBytes)
            return std::nullopt;
        // Each round takes input or gives output; with neither the stream
        // is cut short.
        if (status != Z_OK || (z.avail_in == 0 && z.avail_out > 0))
            return false;
    }
}

// A file name "NAME.GZ;1" (the version after the ';' optional), in any
// case: only such files are read for their contents.
bool gzipName(Bytes name)
{
    std::size_t end = name.size();
    for (std::size_t k = 0; k < name.size(); ++k)
        if (name[k] == ';') {
            end = k;
            break;
        }
    return end >= 4 && name[end - 3] == '.' && (name[end - 2] | 0x20) == 'g' &&
           (name[end - 1] | 0x20) == 'z';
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
    // The gzip files that the records of directory `dir` (its first
    // sector) list, added to `files`.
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
    // Records follow one another within the sector; each names its extent
    // and length in both byte orders, and a file has no directory flag
    // (nor that of an extent continued in the next record).
    for (std::size_t i = 0; i + 34 <= dir.size() && files.size() < FilesListed;) {
        const std::size_t length = dir[i];
        if (length < 34 || i + length > dir.size())
            return;
        const std::uint8_t flags = dir[i + 25];
        const std::size_t nameLength = dir[i + 32];
        if ((flags & 0x82) == 0 && le32(dir, i + 2) == be32(dir, i + 6) &&
            le32(dir, i + 10) == be32(dir, i + 14) && le32(dir, i + 10) > 0 &&
            nameLength + 33 <= length && gzipName(dir.subspan(i + 33, nameLength)))
            files.push_back(FileExtent{le32(dir, i + 2), le32(dir, i + 10)});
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
            bad();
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
            listFiles(dir);
        } else {
            bad();
        }
    }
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

} // namespace

extern const Format Iso9660Format{"ISO 9660", false, anchors, check};

} // namespace quill::detect
