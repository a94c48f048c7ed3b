#pragma once

#include "join/layout/Level.h"

#include <algorithm>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Where the bytes of a striped volume lie on its members, and where each of
// them lands in the joined image. Every part of the program that needs to know
// which member byte goes where (the join, the mounted view, the detection)
// asks here.
namespace quill::join {

// The word that stands for a member whose image is lost, in its place in the
// order; a file of that name is given as "./missing".
inline constexpr std::string_view MissingMember = "missing";

// How a striped volume was laid out on its members.
struct Layout {
    std::vector<std::string> images; // in reading order; entry 0 is the first image
    std::int64_t blockSize = 0;      // bytes, greater than 0
    std::int64_t offset = 0;         // bytes skipped at the start of every member
    const Level* level = &PlainStriping; // a row of the level table, never null
    // The member whose image is lost; its entry in `images` is not opened.
    std::optional<std::size_t> missing = std::nullopt;
    // The data area's length on every member after the offset (md's "Used
    // Dev Size", a controller's extent); none: all the member has. Bytes
    // after it, metadata as a rule, are no part of the array.
    std::optional<std::int64_t> memberSize = std::nullopt;
    // Where each member's data area starts, by member, where it is not at
    // `offset` on every one (metadata of another length ahead of it); empty:
    // `offset` on all.
    std::vector<std::int64_t> memberOffsets = {};
    // A second one lost, for a level that can lose two (RAID-6).
    std::optional<std::size_t> alsoMissing = std::nullopt;
    bool isMissing(std::size_t member) const { return member == missing || member == alsoMissing; }
};

// One block of one stripe, as it stands in the joined image: `dataLength`
// bytes read from the member at `memberPosition`, then zeros up to `length`.
// Zeros stand where a member shorter than the first lacks the bytes, so that
// every later block keeps its place.
struct BlockPlace {
    std::size_t member = 0;
    std::int64_t stripe = 0;
    std::int64_t outputPosition = 0;
    std::int64_t memberPosition = 0;
    std::int64_t dataLength = 0;
    std::int64_t length = 0;
    // The row's parity block: read, never written (length 0).
    bool parity = false;
};

// Bytes [begin, end) of one member.
struct MemberRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    bool operator==(const MemberRange&) const = default;
};

// A range of the joined image, [begin, end).
struct ByteRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// The arithmetic of one join: a block size and offset applied to members of
// known sizes, at a level (a row of the level table, which says where every
// block of an array row lies; see join/layout/). Stripe k is array row k;
// in every stripe but the last, data block i of it takes the output's
// bytes at k * stripeBytes() + i * blockSize.
//
// The plain stripe set (PlainStriping):
//
// The first member sets the stripe count: its bytes after the offset, rounded
// up to whole blocks. Stripe k takes from every member, in reading order, the
// bytes at offset + k * blockSize, up to a block. In every stripe but the last
// a block takes its whole place in the output; in the last, a block's place is
// as long as the first member's block there, or longer where a later member
// still has more bytes. The bytes a shorter member lacks are zeros, and the
// output ends with the last byte read from any member, so no zeros trail it.
// Bytes of a longer member beyond the last stripe are never read. A missing
// member counts as long as the first; if it is the first, as the longest
// other rounded up to whole blocks: its blocks keep their places, to be
// filled with zeros, and no later block moves.
//
// With parity (RAID-5): stripe k is row k, block k of every member after the
// offset. One block of the row is the parity, the XOR of the others; the rest
// are the volume's blocks (N-1)k to (N-1)k+N-2, in an order the level's
// rotation gives. Only whole rows count: as many as the shortest member (a
// missing one aside) holds, so the output is whole rows of (N-1) blocks and
// no zeros ever stand in a member's place.
class StripeMap {
public:
    // memberSizes in reading order; a negative size counts as empty, and a
    // missing member's size is not looked at. Throws std::invalid_argument
    // for a block size below 1, a negative offset, fewer members than the
    // level takes, more missing than it can lose, or a missing member
    // outside the list.
    // `memberOffsets`, by member, where the data area does not start at
    // `offset` on every member (empty: it does).
    StripeMap(std::int64_t blockSize, std::int64_t offset, std::vector<std::int64_t> memberSizes,
              const Level& level = PlainStriping,
              std::optional<std::size_t> missing = std::nullopt,
              std::optional<std::size_t> alsoMissing = std::nullopt,
              std::vector<std::int64_t> memberOffsets = {});
    // The map of a layout for members of the given sizes, each taken up to
    // the end of its data area.
    StripeMap(const Layout& layout, std::vector<std::int64_t> memberSizes)
        : StripeMap(layout.blockSize, layout.offset,
                    dataAreas(layout, std::move(memberSizes)), *layout.level, layout.missing,
                    layout.alsoMissing, layout.memberOffsets)
    {
    }
    // Each member's size cut where the layout's data area ends.
    static std::vector<std::int64_t> dataAreas(const Layout& layout,
                                               std::vector<std::int64_t> memberSizes);
    const Level& level() const { return *m_level; }
    // The level's arithmetic for these members.
    const Arrangement& arrangement() const { return *m_arrangement; }
    std::optional<std::size_t> missing() const { return m_missing; }
    // Whether the member is one of those missing (RAID-6 can lose two).
    bool isMissing(std::size_t member) const
    {
        return member == m_missing || member == m_alsoMissing;
    }

    // The member holding data block `index` of row `stripe` (0 to
    // dataBlocks - 1, in the volume's order), the one holding its
    // redundancy block `index` (P, Q), and the data index of `member`'s
    // block in the row (none for a redundancy block).
    std::size_t dataMember(std::int64_t stripe, std::size_t index) const;
    std::size_t redundancyMember(std::int64_t stripe, std::size_t index = 0) const;
    std::optional<std::size_t> dataIndex(std::size_t member, std::int64_t stripe) const;

    std::int64_t blockSize() const { return m_blockSize; }
    // The offset given for every member, and where `member`'s data area
    // starts: block k of it is at memberOffset + k * blockSize.
    std::int64_t offset() const { return m_offset; }
    std::int64_t memberOffset(std::size_t member) const
    {
        return m_offsets.empty() ? m_offset : m_offsets[member];
    }
    std::size_t memberCount() const { return m_sizes.size(); }
    std::int64_t memberSize(std::size_t member) const { return m_sizes[member]; }

    std::int64_t stripeCount() const { return m_stripeCount; }
    // Stripes for a first member of `bytes` after the offset: whole blocks,
    // rounded up; 0 for no bytes or fewer.
    static std::int64_t stripesFor(std::int64_t bytes, std::int64_t blockSize)
    {
        return bytes <= 0 ? 0 : bytes / blockSize + (bytes % blockSize > 0 ? 1 : 0);
    }
    // Exact length of the joined image.
    std::int64_t outputSize() const { return m_outputSize; }
    // Length of the output once the first `stripes` stripes are written.
    std::int64_t bytesAfter(std::int64_t stripes) const;
    // Bytes the member gives in the stripe, 0 to blockSize.
    std::int64_t dataLength(std::size_t member, std::int64_t stripe) const;
    // A whole stripe's bytes in the output: blockSize for every data block
    // of the row (of the first rows, where the level's rows differ).
    std::int64_t stripeBytes() const { return m_stripeBytes; }
    // The stripes before which every block of `member` is whole and has a
    // whole place: block k of it is then the member's bytes at offset + k *
    // blockSize, in the output at k * stripeBytes() + member * blockSize.
    // (Striped only: with parity every block is whole, but rotates.)
    std::int64_t wholeBlocks(std::size_t member) const
    {
        return std::max<std::int64_t>(
            0, std::min({m_stripeCount - 1, m_sizes[member] / m_blockSize,
                         m_arrangement->plainRows()}));
    }

    // The block of `member` in `stripe`, for stripe < stripeCount(). Its
    // length is cut where the output ends; a block wholly past the end has
    // length 0 at the end. A parity block has length 0 at the start of its
    // row's place.
    BlockPlace place(std::size_t member, std::int64_t stripe) const;
    // The block that holds output byte `position`, 0 <= position < outputSize().
    BlockPlace locate(std::int64_t position) const;

    // The ranges of the output that will be zeros in place of the bytes
    // `member` lacks, in order, adjacent ones merged; at most `limit` of
    // them, with `total` set to how many there are in all.
    std::vector<ByteRange> zeroRanges(std::size_t member, std::size_t limit,
                                      std::int64_t& total) const;
    // The bytes of all those ranges together.
    std::int64_t zeroBytes(std::size_t member) const;

private:
    std::int64_t placeLength(std::size_t index, std::int64_t stripe) const;
    // What `member` holds in `stripe`, and at which of its blocks: the
    // stripe's own, or where a row takes several blocks of each member,
    // the one with a data block's first copy.
    std::optional<Role> roleInRow(std::size_t member, std::int64_t stripe,
                                  std::int64_t& block) const;

    std::int64_t m_blockSize;
    std::int64_t m_offset;
    std::vector<std::int64_t> m_offsets; // by member; empty: m_offset on all
    const Level* m_level;
    std::optional<std::size_t> m_missing;
    std::optional<std::size_t> m_alsoMissing;
    std::shared_ptr<const Arrangement> m_arrangement;
    std::vector<std::int64_t> m_sizes;
    std::int64_t m_stripeCount = 0;
    std::int64_t m_stripeBytes = 0; // a whole stripe: blockSize * data blocks
    std::int64_t m_lastStripeStart = 0;
    std::int64_t m_outputSize = 0;
};

} // namespace quill::join
