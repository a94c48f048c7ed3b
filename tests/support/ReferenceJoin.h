#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::test {

// Where one byte of the joined image comes from: a member and its position
// there, or member -1 for a zero standing where a shorter member lacks bytes.
struct Origin {
    int member = -1;
    std::int64_t position = 0;
};

// The joined image, worked out in memory in the plainest way, for checking
// the engine against: stripe after stripe, as long as the first member has
// bytes after `offset`, the block of every member in list order. A block
// lacking bytes (its member is shorter) is filled with zeros, so that the
// blocks after it keep their places; in the last stripe a block's place is
// as long as the first member's block there, or as its own where that is
// longer. The image ends with the last byte taken from any member. With
// `origins`, where each byte comes from is put there too, one per byte.
//
// Bytes is std::string or a vector of bytes.
template <typename Bytes>
Bytes referenceJoin(const std::vector<Bytes>& members, std::size_t blockSize,
                    std::size_t offset = 0, std::vector<Origin>* origins = nullptr)
{
    Bytes joined;
    if (origins != nullptr) {
        origins->clear();
    }
    if (members.empty()) {
        return joined;
    }
    const auto blockLength = [offset, blockSize](const Bytes& member, std::size_t stripe) {
        const std::size_t start = offset + stripe * blockSize;
        return start < member.size() ? std::min(blockSize, member.size() - start) : 0;
    };
    std::size_t lastByte = 0; // one past the last byte taken from a member
    const std::size_t first = members.front().size() > offset ? members.front().size() - offset : 0;
    const std::size_t stripes = (first + blockSize - 1) / blockSize;
    for (std::size_t stripe = 0; stripe < stripes; ++stripe) {
        const std::size_t firstBlock = blockLength(members.front(), stripe);
        const std::size_t start = offset + stripe * blockSize;
        for (std::size_t m = 0; m < members.size(); ++m) {
            const Bytes& member = members[m];
            const std::size_t length = blockLength(member, stripe);
            const std::size_t place =
                stripe + 1 < stripes ? blockSize : std::max(length, firstBlock);
            const auto from = member.begin() + static_cast<std::ptrdiff_t>(start);
            if (length > 0) {
                joined.insert(joined.end(), from, from + static_cast<std::ptrdiff_t>(length));
                lastByte = joined.size();
            }
            joined.resize(joined.size() + place - length);
            if (origins != nullptr) {
                for (std::size_t i = 0; i < length; ++i) {
                    origins->push_back(
                        Origin{static_cast<int>(m), static_cast<std::int64_t>(start + i)});
                }
                origins->resize(joined.size());
            }
        }
    }
    joined.resize(lastByte);
    if (origins != nullptr) {
        origins->resize(lastByte);
    }
    return joined;
}

} // namespace quill::test
