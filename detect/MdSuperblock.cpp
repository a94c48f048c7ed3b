#include "detect/MdSuperblock.h"

#include "detect/Bytes.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quill::detect {
namespace {

constexpr std::uint32_t MdMagic = 0xa92b4efc;
constexpr std::int32_t LinearLevel = -1;
constexpr std::uint32_t FeatureRecoveryOffset = 2;
constexpr std::uint32_t FeatureReshapeActive = 4;

// Mirrors and linear arrays have no chunk: their field says nothing.
bool hasChunk(std::int32_t level)
{
    return level != 1 && level != LinearLevel;
}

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
    if (hasChunk(result.level))
        checkChunk(result, std::uint64_t{le32(sb, 88)} * 512);
    const std::uint32_t features = le32(sb, 8);
    result.events = le64(sb, 200);
    // A stripe set and linear use the whole data area; the other levels
    // the used device size.
    const std::uint64_t used =
        result.level == 0 || result.level == LinearLevel ? le64(sb, 136) : le64(sb, 80);
    if (used <= static_cast<std::uint64_t>(memberSize / 512))
        result.dataBytes = static_cast<std::int64_t>(used) * 512;
    if ((features & FeatureReshapeActive) != 0) {
        const std::uint64_t position = le64(sb, 104);
        result.reshapePosition = position <= static_cast<std::uint64_t>(INT64_MAX / 512)
                                     ? static_cast<std::int64_t>(position) * 512
                                     : INT64_MAX;
        result.newLevel = static_cast<std::int32_t>(le32(sb, 100));
        result.deltaDisks = static_cast<std::int32_t>(le32(sb, 112));
        result.newLayout = le32(sb, 116);
        result.newChunkBytes = static_cast<std::int64_t>(le32(sb, 120)) * 512;
    }
    if ((features & FeatureRecoveryOffset) != 0) {
        const std::uint64_t recovered = le64(sb, 152);
        result.recoveryOffset = recovered <= static_cast<std::uint64_t>(memberSize / 512)
                                    ? static_cast<std::int64_t>(recovered) * 512
                                    : memberSize;
    }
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
    if (hasChunk(result.level))
        checkChunk(result, le32(sb, 65 * 4));
    result.dataOffset = 0;
    // The used device size in KiB; the event count in two words, high first.
    const std::int64_t used = std::int64_t{le32(sb, 8 * 4)} * 1024;
    if (used <= where)
        result.dataBytes = used;
    // The state words start at word 32: the event count's low word at 39,
    // its high word at 40 (as a little-endian machine writes them); minor
    // version 91 records a reshape from word 44 on.
    result.events = (std::uint64_t{le32(sb, 40 * 4)} << 32) | le32(sb, 39 * 4);
    if (le32(sb, 2 * 4) == 91) {
        const std::uint64_t position = le64(sb, 44 * 4);
        result.reshapePosition = position <= static_cast<std::uint64_t>(INT64_MAX / 512)
                                     ? static_cast<std::int64_t>(position) * 512
                                     : INT64_MAX;
        result.newLevel = static_cast<std::int32_t>(le32(sb, 46 * 4));
        result.deltaDisks = static_cast<std::int32_t>(le32(sb, 47 * 4));
        result.newLayout = le32(sb, 48 * 4);
        result.newChunkBytes = le32(sb, 49 * 4);
    }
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
