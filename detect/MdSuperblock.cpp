#include "detect/MdSuperblock.h"

#include "detect/Bytes.h"

#include <algorithm>
#include <vector>

namespace quill::detect {
namespace {

constexpr std::uint32_t MdMagic = 0xa92b4efc;

// A chunk the join takes: whole sectors, at most MaxChunkBytes.
void checkChunk(MdSuperblock& result, std::uint64_t bytes)
{
    if (bytes == 0 || bytes % 512 != 0 || bytes > static_cast<std::uint64_t>(MaxChunkBytes)) {
        result.problem = "a chunk of " + std::to_string(bytes) +
                         " bytes, not a block size the join takes (whole sectors up to 1 GiB)";
        return;
    }
    result.chunkBytes = static_cast<std::int64_t>(bytes);
}

std::optional<MdSuperblock> parseVersion1(Bytes sb, std::int64_t where, const char* version,
                                          std::int64_t memberSize)
{
    if (le32(sb, 0) != MdMagic || le32(sb, 4) != 1)
        return std::nullopt;
    // A superblock that does not record its own place is some other block
    // that happens to start with the magic.
    if (le64(sb, 144) != static_cast<std::uint64_t>(where / 512))
        return std::nullopt;
    MdSuperblock result;
    result.version = version;
    result.where = where;
    std::copy_n(sb.begin() + 16, 16, result.arrayId.begin());
    result.level = static_cast<std::int32_t>(le32(sb, 72));
    result.layout = le32(sb, 76);
    result.raidDisks = le32(sb, 92);
    checkChunk(result, std::uint64_t{le32(sb, 88)} * 512);
    // Compared in sectors, so that no offset can wrap around into the member.
    const std::uint64_t dataSectors = le64(sb, 128);
    const auto memberSectors = static_cast<std::uint64_t>(memberSize / 512);
    const std::int64_t dataOffset =
        dataSectors < memberSectors ? static_cast<std::int64_t>(dataSectors) * 512 : -1;
    // The data lies after a superblock at the start (1.1, 1.2) and before
    // one at the end (1.0); elsewhere it would take the superblock as data.
    const bool atStart = where < 8192;
    if (dataOffset < 0)
        result.problem = "a data offset of " + std::to_string(dataSectors) +
                         " sectors, at or past the end of the image (" +
                         std::to_string(memberSize) + " bytes)";
    else if (atStart ? dataOffset <= where : dataOffset >= where)
        result.problem = "a data offset of " + std::to_string(dataSectors) +
                         " sectors, where the data would hold the superblock itself";
    else
        result.dataOffset = dataOffset;
    const std::uint32_t devNumber = le32(sb, 160);
    const std::uint32_t maxDev = le32(sb, 220);
    if (devNumber < maxDev && 256 + 2 * static_cast<std::size_t>(devNumber) + 2 <= sb.size()) {
        const std::uint16_t role = le16(sb, 256 + 2 * static_cast<std::size_t>(devNumber));
        result.role = role >= 0xFFFE ? -1 : role;
    }
    return result;
}

std::optional<MdSuperblock> parseVersion090(Bytes sb, std::int64_t where)
{
    // The data starts at the member's start and ends before the superblock.
    if (le32(sb, 0) != MdMagic || le32(sb, 4) != 0 || le32(sb, 8) != 90)
        return std::nullopt;
    MdSuperblock result;
    result.version = "0.90";
    result.where = where;
    // The array id is four words spread over the header.
    const std::size_t idWords[4] = {5, 13, 14, 15};
    for (std::size_t i = 0; i < 4; ++i)
        std::copy_n(sb.begin() + static_cast<std::ptrdiff_t>(idWords[i] * 4), 4,
                    result.arrayId.begin() + static_cast<std::ptrdiff_t>(i * 4));
    result.level = static_cast<std::int32_t>(le32(sb, 7 * 4));
    result.raidDisks = le32(sb, 10 * 4);
    result.layout = le32(sb, 64 * 4);
    checkChunk(result, le32(sb, 65 * 4));
    result.dataOffset = 0;
    // this_disk, the descriptor of the member itself, ends the superblock;
    // its fourth word is the member's place in the array.
    result.role = le32(sb, (992 + 3) * 4);
    return result;
}

} // namespace

std::optional<MdSuperblock> readMdSuperblock(const MemberSource& member)
{
    const std::int64_t size = member.size();
    std::vector<std::uint8_t> buffer(4096);
    auto at = [&](std::int64_t position) -> Bytes {
        member.read(position, buffer);
        return buffer;
    };
    if (size >= 8192) {
        if (auto sb = parseVersion1(at(4096), 4096, "1.2", size))
            return sb;
        if (auto sb = parseVersion1(at(0), 0, "1.1", size))
            return sb;
        const std::int64_t end10 = ((size / 512 - 16) & ~std::int64_t{7}) * 512;
        if (end10 > 0)
            if (auto sb = parseVersion1(at(end10), end10, "1.0", size))
                return sb;
    }
    if (size >= 128 * 1024) {
        const std::int64_t end090 = (size & ~std::int64_t{65535}) - 65536;
        if (auto sb = parseVersion090(at(end090), end090))
            return sb;
    }
    return std::nullopt;
}

} // namespace quill::detect
