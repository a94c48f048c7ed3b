#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quill::test {

// The joined image, worked out in memory in the plainest way, for checking
// the engine against: stripe after stripe, as long as the first member has
// bytes after `offset`, the block of every member in list order. A block
// lacking bytes (its member is shorter) is filled with zeros, so that the
// blocks after it keep their places; in the last stripe a block's place is
// as long as the first member's block there, or as its own where that is
// longer. The image ends with the last byte taken from any member.
//
// Bytes is std::string or a vector of bytes.
template <typename Bytes>
Bytes referenceJoin(const std::vector<Bytes>& members, std::size_t blockSize,
                    std::size_t offset = 0)
{
    const auto bytesOf = [offset, blockSize](const Bytes& member, std::size_t stripe) {
        const std::size_t start = offset + stripe * blockSize;
        if (start >= member.size()) {
            return Bytes();
        }
        const std::size_t end = std::min(member.size(), start + blockSize);
        return Bytes(member.begin() + static_cast<std::ptrdiff_t>(start),
                     member.begin() + static_cast<std::ptrdiff_t>(end));
    };
    Bytes joined;
    std::size_t lastByte = 0; // one past the last byte taken from a member
    const std::size_t first = members.front().size() > offset ? members.front().size() - offset : 0;
    const std::size_t stripes = (first + blockSize - 1) / blockSize;
    for (std::size_t stripe = 0; stripe < stripes; ++stripe) {
        const std::size_t firstBlock = bytesOf(members.front(), stripe).size();
        for (const Bytes& member : members) {
            const Bytes block = bytesOf(member, stripe);
            const std::size_t place =
                stripe + 1 < stripes ? blockSize : std::max(block.size(), firstBlock);
            joined.insert(joined.end(), block.begin(), block.end());
            if (!block.empty()) {
                lastByte = joined.size();
            }
            joined.resize(joined.size() + place - block.size());
        }
    }
    joined.resize(lastByte);
    return joined;
}

} // namespace quill::test
