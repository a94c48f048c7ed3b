/*
 * Tests PNG files by their own chunk checksums, to tell whether the extents listed for them lead
 * to the right bytes. checkPngFiles joins the extents of each file it samples, hands the result to
 * wholePng and turns the answer into a good count, a broken count or neither. The totals then
 * become evidence and problems.
 */
#include "detect/formats/Png.h"

#include <algorithm>

namespace quill::detect {
std::optional<bool> wholePng(Bytes data)
{
    static constexpr std::uint8_t Signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.size() < sizeof Signature ||
        !std::equal(std::begin(Signature), std::end(Signature), data.begin()))
        return false;
    // Each chunk: its data's length, its type, the data, the CRC-32 of
    // type and data. A chunk takes at least 12 bytes: the walk ends.
    for (std::size_t at = sizeof Signature; at + 12 <= data.size();) {
        const std::size_t length = be32(data, at);
        // The loop's condition leaves at least 12 bytes, so the subtraction cannot wrap, and a
        // huge length is refused before it reaches subspan.
        if (length > data.size() - at - 12)
            return false;
        if (crc32(data.subspan(at + 4, length + 4)) != be32(data, at + 8 + length))
            return false;
        const bool end = std::equal(data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                    data.begin() + static_cast<std::ptrdiff_t>(at + 8), "IEND");
        at += length + 12;
        if (end)
            return at == data.size() ? std::optional<bool>(true) : std::nullopt;
    }
    return false;
}

void checkPngFiles(Check& check, const std::vector<FileExtents>& files, std::size_t keep,
                   std::int64_t budget, const std::string& what)
{
    keep = std::min(files.size(), keep);
    int found = 0, broken = 0;
    for (std::size_t k = 0; k < keep; ++k) {
        // Even steps through the list: of 10 files with 4 kept, those at 0, 2, 5 and 7. An empty
        // list makes `keep` 0, so the division is not reached.
        const FileExtents& file = files[k * files.size() / keep];
        std::int64_t bytes = 0;
        for (const auto& extent : file)
            bytes += extent.second;
        // A file larger than what is left is passed over; a smaller one later may still fit.
        if (bytes > budget)
            continue;
        budget -= bytes;
        Buffer data;
        for (const auto& [at, length] : file) {
            const Buffer part = check.v.read(at, length);
            data.insert(data.end(), part.begin(), part.end());
        }
        const std::optional<bool> whole = wholePng(data);
        if (!whole)
            continue;
        if (*whole) {
            ++found;
            ++check.out.good;
            for (const auto& [at, length] : file)
                check.v.confirm(at, length);
        } else {
            ++broken;
            countBrokenFile(check, bytes);
        }
    }
    if (found > 0)
        check.out.evidence.push_back(std::to_string(found) + " PNG files hold every chunk under " +
                                     "its CRC where " + what + " put them");
    if (broken > 0)
        check.out.problems.push_back(std::to_string(broken) + " PNG files are broken where " +
                                     what + " put them");
}

} // namespace quill::detect
